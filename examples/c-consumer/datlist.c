/* datlist ARCHIVE... [-- NAME...]: what a C program does with the orvik
   library, through <orvik/orvik.h>. For each ARCHIVE it prints the
   directory, one "NAME SIZE OFFSET" line per entry, then each NAME's bytes
   read into memory; an archive or a member that is not there is a code
   like any other, told on one line, and the program goes on. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <orvik/orvik.h>

/* Prints member `name` of `archive`, read whole into memory, or the
   failure; false for a failure. */
static int ShowMember(const orvik_archive* archive, const char* name, orvik_error* error)
{
    size_t index = 0;
    orvik_entry entry;
    if (orvik_find(archive, name, &index, error) != ORVIK_OK ||
        orvik_get_entry(archive, index, &entry, error) != ORVIK_OK) {
        printf("%s\n", orvik_error_message(error));
        return 0;
    }
    /* A negative size reads as no bytes, which the read refuses. */
    const size_t capacity = entry.size > 0 ? (size_t)entry.size : 0;
    char* bytes = malloc(capacity + 1);
    if (bytes == NULL) {
        printf("can't find memory for %s\n", name);
        return 0;
    }
    size_t length = 0;
    const int code = orvik_read_member(archive, index, bytes, capacity, &length, error);
    if (code == ORVIK_OK) {
        bytes[length] = '\0';
        printf("%s: %s\n", name, bytes);
    } else {
        printf("%s\n", orvik_error_message(error));
    }
    free(bytes);
    return code == ORVIK_OK;
}

int main(int argc, char** argv)
{
    int names = argc;
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "--") == 0) {
            names = i + 1;
            break;
        }
    }
    orvik_error* error = orvik_error_new();
    if (error == NULL) {
        printf("can't find memory\n");
        return 1;
    }
    int failures = 0;
    for (int a = 1; a < argc && strcmp(argv[a], "--") != 0; ++a) {
        orvik_archive* archive = NULL;
        if (orvik_open(argv[a], NULL, &archive, error) != ORVIK_OK) {
            printf("%s\n", orvik_error_message(error));
            ++failures;
            continue;
        }
        for (size_t i = 0; i < orvik_entry_count(archive); ++i) {
            orvik_entry entry;
            if (orvik_get_entry(archive, i, &entry, error) == ORVIK_OK) {
                printf("%s %d %d\n", entry.name, (int)entry.size, (int)entry.offset);
            }
        }
        for (int n = names; n < argc; ++n) {
            if (!ShowMember(archive, argv[n], error)) {
                ++failures;
            }
        }
        orvik_close(archive);
    }
    orvik_error_free(error);
    const int written = fflush(stdout) == 0;
    return written && failures == 0 ? 0 : 1;
}
