/*
 * Passes message buffers between three global queues by pointer, so a move does not copy the large
 * text. buf_queue_create allocates buffers into a queue; get_buf takes one out, and its taker owns
 * it until append_buf queues it again. Between connections reset_buf_queues sends the queued ones
 * back to the free queue.
 */
#include "core/qbuf.h"

#include <cstdlib>
#include <cstring>

#include "core/logger.h"

buf_queue empty_qbuf_list;
buf_queue send_qbuf_list;
buf_queue recv_qbuf_list;

namespace {

constexpr LogSite kLogSite{"qbuf", 8};
constexpr LogSite kListSite{"qbuf", 11};

}  // namespace

char *qbuf_get_data(qbuf *buffer) { return buffer->data; }

void qbuf_copy_to_data(qbuf *buffer, const char *text) {
  // Longer text is cut to 249999 characters without notice, leaving room for the NUL.
  size_t n = strnlen(text, QBUF_DATA_SIZE - 1);
  memcpy(buffer->data, text, n);
  buffer->data[n] = '\0';
}

void qbuf_copy_from_data(qbuf *buffer, char *out, size_t out_size) {
  if (out_size == 0) return;
  size_t n = strnlen(buffer->data, QBUF_DATA_SIZE);
  if (n >= out_size) n = out_size - 1;
  memcpy(out, buffer->data, n);
  out[n] = '\0';
}

int init_list_member(buf_queue *queue) {
  std::lock_guard<std::mutex> hold(queue->lock);
  queue->items.clear();
  return 0;
}

int buf_queue_create(buf_queue *queue, int count) {
  for (int i = 0; i < count; ++i) {
    // calloc leaves big null, which the later free calls and the test in append_buf depend on. A
    // failure part way keeps the nodes already appended.
    qbuf *node = static_cast<qbuf *>(calloc(1, sizeof(qbuf)));
    if (node == nullptr) return -1;
    LOG(4, "malloc p_temp_node :%d\n", static_cast<int>(sizeof(qbuf)));
    append_buf(queue, node);
  }
  return 0;
}

// Runs at exit, when the logger may be gone: frees without a word.
buf_queue::~buf_queue() {
  for (qbuf *b : items) {
    free(b->big);
    free(b);
  }
}

int buf_queue_destroy(buf_queue *queue) {
  std::deque<qbuf *> gone;
  {
    std::lock_guard<std::mutex> hold(queue->lock);
    // Taking the whole list out under the lock lets the logging and freeing run without it.
    gone.swap(queue->items);
  }
  for (qbuf *b : gone) {
    LOG(4, "free p_temp_node:%d\n", static_cast<int>(sizeof(qbuf)));
    free(b->big);
    free(b);
  }
  return 0;
}

int buf_queue_reset_lock(buf_queue *) { return 0; }

qbuf *get_buf(buf_queue *queue) {
  std::lock_guard<std::mutex> hold(queue->lock);
  if (queue->items.empty()) return nullptr;
  qbuf *out = queue->items.front();
  queue->items.pop_front();
  return out;
}

void append_buf(buf_queue *queue, qbuf *buffer) {
  // A free buffer holds no message: a large one's heap text goes with it.
  if (queue == &empty_qbuf_list && buffer->big) {
    // No lock is needed yet: the buffer still belongs to the caller.
    free(buffer->big);
    buffer->big = nullptr;
  }
  std::lock_guard<std::mutex> hold(queue->lock);
  queue->items.push_back(buffer);
}

int get_qbuf_node_num(buf_queue *queue) {
  std::lock_guard<std::mutex> hold(queue->lock);
  return static_cast<int>(queue->items.size());
}

int qbuf_node_move(buf_queue *from, buf_queue *to) {
  // The two locks are taken one after the other; in between, the buffer is in neither queue, so a
  // concurrent count can come out one short.
  qbuf *buffer = get_buf(from);
  if (buffer == nullptr) return -1;
  append_buf(to, buffer);
  return 0;
}

void buf_queue_display(buf_queue *queue) {
  const int count = get_qbuf_node_num(queue);
  LOG_AT(kListSite, 4, "\n******Nodes in list begin******\n");
  LOG_AT(kListSite, 4, "node count : %d\n", count);
  LOG_AT(kListSite, 4, "****** Nodes in list end ******\n");
}

void reset_buf_queues() {
  // Ends when the source queue is empty; a buffer some thread has taken out is not reclaimed.
  while (qbuf_node_move(&send_qbuf_list, &empty_qbuf_list) == 0) {
  }
  while (qbuf_node_move(&recv_qbuf_list, &empty_qbuf_list) == 0) {
  }
  buf_queue_display(&empty_qbuf_list);
  buf_queue_display(&send_qbuf_list);
  buf_queue_display(&recv_qbuf_list);
}
