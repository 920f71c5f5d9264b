#include "storage/batch_file_reader.h"

#include <fcntl.h>
#include <liburing.h>
#include <sys/mman.h>

#include <cerrno>
#include <cstring>

namespace bx::storage {

namespace {

// What a completion belongs to: the item's position times four plus one of
// these.
enum Op : uint64_t { kOpen, kRead, kClose };

uint64_t Tag(size_t item, Op op) {
  return static_cast<uint64_t>(item) << 2 | op;
}

}  // namespace

struct BatchFileReader::Ring {
  io_uring ring{};
  bool ringUp = false;
  int readDirFd = -1;
  size_t maxBatch = 0;
  char* buffers = nullptr;  // maxBatch buffers of kMaxFileBytes
  // Cleared once an open is refused for the flag (a file owned by someone
  // else): the caller's own open then drops it too.
  bool noAtime = true;

  ~Ring() {
    if (ringUp) io_uring_queue_exit(&ring);
    if (buffers != nullptr) ::munmap(buffers, maxBatch * kMaxFileBytes);
  }
};

std::unique_ptr<BatchFileReader> BatchFileReader::Create(int readDirFd, size_t maxBatch) {
  if (maxBatch == 0) return nullptr;
  auto r = std::make_unique<Ring>();
  r->readDirFd = readDirFd;
  r->maxBatch = maxBatch;
  // An open, a read and a close per item.
  const auto entries = static_cast<unsigned>(3 * maxBatch);
  io_uring_params params{};
  // Completions are reaped only when this thread waits for them, which
  // spares an interrupt per request (Linux 6.1); without, the ring works
  // as well, a little slower.
  params.flags = IORING_SETUP_SINGLE_ISSUER | IORING_SETUP_DEFER_TASKRUN | IORING_SETUP_SUBMIT_ALL;
  int rc = io_uring_queue_init_params(entries, &r->ring, &params);
  if (rc == -EINVAL) {
    params = io_uring_params{};
    rc = io_uring_queue_init_params(entries, &r->ring, &params);
  }
  if (rc < 0) return nullptr;
  r->ringUp = true;
  io_uring_probe* probe = io_uring_get_probe_ring(&r->ring);
  if (probe == nullptr) return nullptr;
  bool supported = true;
  for (int op : {IORING_OP_OPENAT, IORING_OP_READ, IORING_OP_CLOSE}) {
    supported = supported && io_uring_opcode_supported(probe, op);
  }
  io_uring_free_probe(probe);
  // Opened files go into the ring's own table, not the process's: no
  // descriptor numbers to allocate and no table shared with other threads.
  if (!supported || io_uring_register_files_sparse(&r->ring, static_cast<unsigned>(maxBatch)) < 0) {
    return nullptr;
  }
  void* mem = ::mmap(nullptr, maxBatch * kMaxFileBytes, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mem == MAP_FAILED) return nullptr;
  r->buffers = static_cast<char*>(mem);
  return std::unique_ptr<BatchFileReader>(new BatchFileReader(std::move(r)));
}

BatchFileReader::BatchFileReader(std::unique_ptr<Ring> ring) : ring_(std::move(ring)) {}

BatchFileReader::~BatchFileReader() = default;

bool BatchFileReader::Run(std::span<Item> items) {
  Ring& r = *ring_;
  io_uring* ring = &r.ring;
  // The queue holds a whole batch, so it is never found full; were it
  // full, handing its entries to the kernel would make room.
  auto sqe = [&] {
    io_uring_sqe* s;
    while ((s = io_uring_get_sqe(ring)) == nullptr) io_uring_submit(ring);
    return s;
  };
  // Reads and closes not yet completed. A close runs after its read
  // has completed; were it left running, it could close the next batch's
  // file in the same slot.
  size_t pending = 0;
  const size_t n = std::min(items.size(), r.maxBatch);
  for (size_t i = 0; i < n; ++i) {
    Item& item = items[i];
    item.Read = false;
    item.Content = {};
    const auto slot = static_cast<unsigned>(i);
    // Open, read and close run in order, each whatever became of the one
    // before: a failed open leaves the read and close to fail on an empty
    // slot, so every slot is empty again at the end of the batch.
    io_uring_sqe* s = sqe();
    // Without O_NONBLOCK a pipe under a record's name would hold the open
    // (and the start) until something wrote to it; a link could lead out of
    // the folder.
    io_uring_prep_openat_direct(s, r.readDirFd, item.ReadName,
                                O_RDONLY | O_NONBLOCK | O_NOFOLLOW | (r.noAtime ? O_NOATIME : 0), 0,
                                slot);
    s->flags |= IOSQE_IO_HARDLINK | IOSQE_CQE_SKIP_SUCCESS;
    io_uring_sqe_set_data64(s, Tag(i, kOpen));
    s = sqe();
    io_uring_prep_read(s, static_cast<int>(slot), r.buffers + i * kMaxFileBytes, kMaxFileBytes, 0);
    s->flags |= IOSQE_FIXED_FILE | IOSQE_IO_HARDLINK;
    io_uring_sqe_set_data64(s, Tag(i, kRead));
    s = sqe();
    io_uring_prep_close_direct(s, slot);
    io_uring_sqe_set_data64(s, Tag(i, kClose));
    pending += 2;
  }
  while (pending > 0) {
    const int rc = io_uring_submit_and_wait(ring, static_cast<unsigned>(pending));
    if (rc < 0 && rc != -EINTR && rc != -EAGAIN && rc != -EBUSY) {
      // The kernel may still be writing into the buffers: keep them (and
      // the ring) for the life of the process rather than free them under
      // it. The items not yet done stay not done.
      (void)ring_.release();
      return false;
    }
    unsigned head;
    unsigned seen = 0;
    io_uring_cqe* cqe;
    io_uring_for_each_cqe(ring, head, cqe) {
      ++seen;
      const uint64_t tag = io_uring_cqe_get_data64(cqe);
      const size_t i = tag >> 2;
      Item& item = items[i];
      switch (static_cast<Op>(tag & 3)) {
        case kOpen:
          if (cqe->res == -EPERM && r.noAtime) r.noAtime = false;
          break;
        case kRead:
          --pending;
          if (cqe->res >= 0 && static_cast<size_t>(cqe->res) < kMaxFileBytes) {
            item.Read = true;
            item.Content =
                std::string_view(r.buffers + i * kMaxFileBytes, static_cast<size_t>(cqe->res));
          }
          break;
        case kClose:
          --pending;
          break;
      }
    }
    io_uring_cq_advance(ring, seen);
  }
  return true;
}

}  // namespace bx::storage
