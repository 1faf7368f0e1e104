// Settings that the counter takes from its environment rather than from the
// server's registry: they belong to the machine that runs it, not the site.
#pragma once

namespace platform {

// LUMENO_SYNC=1: every counted hit is on the disk (fsync, FlushFileBuffers)
// before its page is sent. Any other value, or none, leaves the writing back
// to the system. Read anew on each call; never fails.
bool SyncEveryHit();

}  // namespace platform
