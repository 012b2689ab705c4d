// Event objects: a KEVENT with a type and references, as the events of user processes are. An
// event that stands for another process's event carries that process's signal with it.
#include "Dispatcher.h"
#include "ObjectManager.h"

#include <kernel/Objects.h>

namespace kernel {

namespace {

_OBJECT_TYPE eventType{"Event"};
POBJECT_TYPE eventTypePointer = &eventType;

class EventObject final : public KernelObject {
public:
    EventObject(EVENT_TYPE type, std::unique_ptr<OutsideSignal> outside)
        : KernelObject(eventTypePointer, &body_.Event), outside_(std::move(outside))
    {
        if (outside_) {
            InitializeSignalledEvent(body_, type, *outside_);
        } else {
            KeInitializeEvent(&body_.Event, type, FALSE);
        }
    }

    PKEVENT Event() { return &body_.Event; }

private:
    ~EventObject() override = default;

    SignalledEvent body_{};
    std::unique_ptr<OutsideSignal> outside_;
};

} // namespace

PKEVENT CreateEventObject(EVENT_TYPE type, std::unique_ptr<OutsideSignal> outside)
{
    return (new EventObject(type, std::move(outside)))->Event();
}

} // namespace kernel

POBJECT_TYPE *ExEventObjectType = &kernel::eventTypePointer;
