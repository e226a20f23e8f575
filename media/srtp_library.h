#pragma once
// Process-wide owner of libsrtp's global state.
//
// The SIP media engine and the AI side each start and stop the library on their own
// schedule. libsrtp has one global crypto kernel, so a plain init/shutdown pair per user
// would let one side's shutdown pull the kernel from under the other side's live
// sessions. Every start and every live session therefore counts; the library is
// initialised on the first and shut down when the last one goes.

namespace KezMediaSRTP {

// Counts one start; initialises libsrtp when nothing held it. False (and nothing
// counted) when initialisation fails.
bool StartLibrarySRTP();

// Undoes one StartLibrarySRTP; shuts libsrtp down when nothing else holds it.
// A stop without a matching start is ignored.
void StopLibrarySRTP();

// Held by every live libsrtp session for as long as it exists.
bool AcquireSessionLibrarySRTP();
void ReleaseSessionLibrarySRTP();

// Starts plus live sessions right now.
int GetLibraryRefsSRTP();

}  // namespace KezMediaSRTP
