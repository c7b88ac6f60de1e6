#pragma once
// How the process's heap treats the large blocks a request line brings (a manuscript
// of a megabyte, read, decoded, read from disk, read back and written into its answer),
// and how the memory of a far larger request goes back to the system once it is done.
#include <cstddef>
#include <memory>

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

// A request whose text is at least this long is a large one. What such a request
// frees lies in the heap far beyond what is kept for reuse, in pieces among blocks
// still in use and in every thread's arena, where the C library does not give it back
// on its own: it is handed back once the request is done. Manuscripts (at most a
// megabyte) stay well below, so their saves keep their pages.
inline constexpr std::size_t kLargeRequestBytes = std::size_t{8} << 20;

// Hands the free memory of every heap arena back to the system.
void return_freed_memory();

// Marks one large request in flight. The shell keeps a copy until it has let go of
// the request's text, and its responder another; when the last copy is let go, the
// request's memory is freed and return_freed_memory runs. Empty for a request below
// kLargeRequestBytes.
using LargeRequestMark = std::shared_ptr<const void>;
LargeRequestMark mark_if_large(std::size_t request_bytes);

// A reserve of memory held while the program starts. The first allocation of the
// program's own that finds no memory lets it go and throws std::bad_alloc at once, so
// that all that runs while that exception unwinds to the start's catch finds memory:
// destructors that allocate (nlohmann::json takes a nested document apart through a
// list it allocates, and a destructor that throws ends the program) and the text of
// the refusal. One at a time; let go, unused, when the start is over.
//
// A lack of memory the start meets and goes on from (a judgement that reads a large
// log a frame at a time, a step that answers it as an error) must not leave the rest
// of the start without its reserve: where such a lack is handled, and as each stage of
// the start begins, renew_start_reserve takes it again where the memory holds it. An
// allocation that is ready to go without its memory asks the C library (malloc), not
// operator new, so that its failure leaves the reserve where it is.
class StartMemoryReserve {
 public:
  StartMemoryReserve();
  ~StartMemoryReserve();
  StartMemoryReserve(const StartMemoryReserve&) = delete;
  StartMemoryReserve& operator=(const StartMemoryReserve&) = delete;
  // Lets the reserve go now, unused: the start is over.
  void release() noexcept;
};

// Takes the start's reserve again where a lack of memory spent it and the start goes on;
// nothing where it is held, where no start holds one, or where the memory cannot hold it.
void renew_start_reserve() noexcept;

}  // namespace tarvend::platform
