// The fixed pool of large message buffers moving between the free, send and
// receive queues.
#pragma once

#include <cstddef>
#include <deque>
#include <mutex>

constexpr int QBUF_DATA_SIZE = 250000;  // also the largest HTTP response received
constexpr int QBUF_POOL_SIZE = 6;

struct qbuf {
  char data[QBUF_DATA_SIZE];  // a NUL-terminated text; the buffer's identity
  // A request larger than `data` (malloc'ed, NUL-terminated): sent instead of
  // `data` and freed when the buffer returns to the free queue.
  char *big;
};

// A FIFO of buffers. Shared by the handler, send and receive threads; every
// operation below takes `lock` for its own duration only (never two queues'
// locks at once). A buffer is in at most one queue; out of a queue it belongs
// to the thread that took it.
struct buf_queue {
  buf_queue() = default;
  buf_queue(const buf_queue &) = delete;
  buf_queue &operator=(const buf_queue &) = delete;
  // The queue owns the buffers it holds: those still queued at exit go with it.
  ~buf_queue();
  std::mutex lock;
  std::deque<qbuf *> items;  // guarded by lock
};

extern buf_queue empty_qbuf_list;
extern buf_queue send_qbuf_list;
extern buf_queue recv_qbuf_list;

// Empties the queue (the buffers it held are forgotten, not freed); 0.
int init_list_member(buf_queue *queue);
// Adds `count` new zeroed buffers; 0, or -1 when out of memory.
int buf_queue_create(buf_queue *queue, int count);
// Frees every buffer in the queue; 0.
int buf_queue_destroy(buf_queue *queue);
// Kept for callers from the time the locks were re-created between
// connections; a queue's lock is never held across a call, so nothing to do.
int buf_queue_reset_lock(buf_queue *queue);
// The first buffer, or null when the queue is empty.
qbuf *get_buf(buf_queue *queue);
// Appends; a buffer returned to the free queue drops its heap text.
void append_buf(buf_queue *queue, qbuf *buffer);
int get_qbuf_node_num(buf_queue *queue);
// Moves the first buffer of `from` to the end of `to`; 0, or -1 when `from` is empty.
int qbuf_node_move(buf_queue *from, buf_queue *to);
void buf_queue_display(buf_queue *queue);

char *qbuf_get_data(qbuf *buffer);
void qbuf_copy_to_data(qbuf *buffer, const char *text);
// Copies the data text into `out` (at most out_size - 1 characters).
void qbuf_copy_from_data(qbuf *buffer, char *out, size_t out_size);

// Before a new ACS connection: every queued buffer back to the free queue.
void reset_buf_queues();
