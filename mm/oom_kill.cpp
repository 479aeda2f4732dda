/*
 * The out-of-memory killer as the page allocator calls it.
 * PENDING(oom): the OOM killer (victim selection, the report, the reaper).
 * Until it exists nothing is killed, and it says so: a request that
 * reaches it fails instead of looping on progress that was not made.
 */
#include <tovek/oom.h>

extern "C" {

DEFINE_MUTEX(oom_lock);

bool out_of_memory(struct oom_control *oc)
{
	return false;
}

}
