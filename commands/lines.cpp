// Progress lines from the core's events.
#include "lines.h"

static const char kAdding[] = "Adding";
static const char kDeleting[] = "Deleting";

bool ProgressLines::Report(void* context, const orvik::ProgressEvent& event)
{
    // The constructor stored `this` as the context, so a copy would still report through the
    // original object; copying is deleted for that reason.
    const auto* lines = static_cast<const ProgressLines*>(context);
    const char* verb = nullptr;
    switch (event.action) {
    case orvik::Action::kAdd:
        verb = kAdding;
        break;
    case orvik::Action::kUpdate:
        verb = lines->updateVerb_;
        break;
    case orvik::Action::kDelete:
        verb = kDeleting;
        break;
    case orvik::Action::kExtract:
    case orvik::Action::kCheck:
    case orvik::Action::kKeep:
        break;
    }
    if (event.step == orvik::Step::kBegin && verb != nullptr) {
        PrintProgress(verb, event.member);
    }
    // The feed runs after the name is printed and before "DONE", so a percentage falls between
    // them. Events without a verb reach only the feed.
    const orvik::Progress* feed = lines->feed_.Get();
    static_cast<void>(feed->report(feed->context, event));
    if (event.step == orvik::Step::kEnd && verb != nullptr) {
        PrintDone();
    }
    return true;
}
