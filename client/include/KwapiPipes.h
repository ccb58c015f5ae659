#pragma once

// The request channel over pairs of named pipes, an alternative to the daemon
// link that the rest of the library does not use: "virppipe<n>" (replies) and
// "virppipe<n>_B" (requests), n 0 to 7, in /tmp/. A pair is used only when
// both are FIFOs owned by the current user or root. Handles are slot numbers.
// A request that is not sent and answered in full within 5 s, or whose peer
// is gone, fails, and the pair refuses further requests until it is closed;
// closing waits for a request on the slot.

// Opens the first free pair whose ".lck" file cannot be opened; -1 when none.
// The arguments are not used.
int CreateFile(const char* name, unsigned long access, unsigned long share, void* security,
               unsigned long disposition, unsigned long flags, void* templateFile);
// Sends code, lengths and input; reads the whole reply within the deadline,
// copies at most outCapacity bytes of it and drops the rest. bytesReturned:
// the bytes copied, or the reply's length when there is no output buffer. 1
// once answered, 0 on any failure (a handle outside the slot table or of a
// free slot included); a failure writes neither the buffer nor bytesReturned.
int DeviceIoControl(int handle, unsigned long code, const void* input, unsigned long inLength,
                    void* output, unsigned long outCapacity, unsigned long* bytesReturned,
                    void* overlapped);
// Closes both pipes of the slot and frees it: 1, or 0 for a handle outside the
// slot table or of a free slot.
int CloseHandle(int handle);
