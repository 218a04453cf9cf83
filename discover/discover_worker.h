// The discover-mode server's worker: one thread that runs the server's processing tasks one
// after the other, in the order they were queued, from a bounded list. Stopping it leaves the
// tasks still queued in the list; the server frees them.
#pragma once

#include "discover/internal_object.h"
#include "platform/zblib/worker_thread.h"

namespace rv::discover
{
class DiscoverWorker final : public CInternalObject, public zbLib::CWorkerThread
{
};
} // namespace rv::discover
