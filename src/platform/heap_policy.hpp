#pragma once
// How the process's heap treats the large blocks a request line brings (a manuscript
// of a megabyte, read, decoded, read from disk, read back and written into its answer).

namespace tarvend::platform {

// By default the C library gives every block above 128 KB its own fresh mapping and
// hands it back to the system when it is freed, and gives back the top of the heap
// as soon as a few hundred KB of it are free. Each megabyte a request then touches
// comes as fresh pages, every page a fault the kernel must zero: for one 1 MB save
// that is several times the cost of the save's own work. Here blocks up to 32 MB come
// from the heap and up to 32 MB of freed heap stay with the process, so the next
// request reuses the pages the last one faulted in. Call once, at the start of the
// process, before other threads run.
void keep_freed_memory_for_reuse();

}  // namespace tarvend::platform
