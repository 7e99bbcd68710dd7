#include "core/qbuf.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "core/logger.h"

buf_queue empty_qbuf_list;
buf_queue send_qbuf_list;
buf_queue recv_qbuf_list;

namespace {

constexpr LogSite kLogSite{"qbuf", 8};
constexpr LogSite kListSite{"qbuf", 11};

qbuf *from_link(qbuf_link *link) {
  return reinterpret_cast<qbuf *>(reinterpret_cast<char *>(link) - offsetof(qbuf, links));
}

void unlink_node(qbuf_link *link) {
  link->prev->next = link->next;
  link->next->prev = link->prev;
  link->next = link;
  link->prev = link;
}

void link_tail(qbuf_link *head, qbuf_link *link) {
  link->prev = head->prev;
  link->next = head;
  head->prev->next = link;
  head->prev = link;
}

}  // namespace

char *qbuf_get_data(qbuf *buffer) { return buffer->data; }

void qbuf_copy_to_data(qbuf *buffer, const char *text) {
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
  if (pthread_mutex_init(&queue->lock, nullptr) != 0) return -1;
  queue->create = buf_queue_create;
  queue->destroy = buf_queue_destroy;
  queue->reset_lock = buf_queue_reset_lock;
  queue->get = get_buf;
  queue->append = append_buf;
  queue->count = get_qbuf_node_num;
  queue->move = qbuf_node_move;
  queue->display = buf_queue_display;
  queue->head.next = &queue->head;
  queue->head.prev = &queue->head;
  queue->qbuf_node_num = 0;
  return 0;
}

int buf_queue_create(buf_queue *queue, int count) {
  for (int i = 0; i < count; ++i) {
    qbuf *node = static_cast<qbuf *>(calloc(1, sizeof(qbuf)));
    if (node == nullptr) return -1;
    LOG(4, "malloc p_temp_node :%d\n", static_cast<int>(sizeof(qbuf)));
    node->links.next = &node->links;
    node->links.prev = &node->links;
    node->get_data = qbuf_get_data;
    node->copy_to_data = qbuf_copy_to_data;
    node->copy_from_data = qbuf_copy_from_data;
    node->data[0] = '\0';
    queue->append(queue, node);
  }
  return 0;
}

int buf_queue_destroy(buf_queue *queue) {
  pthread_mutex_lock(&queue->lock);
  int n = queue->qbuf_node_num;
  for (int i = 0; i < n && queue->head.next != &queue->head; ++i) {
    qbuf_link *link = queue->head.next;
    unlink_node(link);
    LOG(4, "free p_temp_node:%d\n", static_cast<int>(sizeof(qbuf)));
    free(from_link(link)->big);
    free(from_link(link));
  }
  queue->qbuf_node_num = 0;
  pthread_mutex_unlock(&queue->lock);
  pthread_mutex_destroy(&queue->lock);
  return 0;
}

int buf_queue_reset_lock(buf_queue *queue) {
  // Queue locks are held only inside these short operations and the transport
  // threads stop cooperatively, so waiting for the lock here cannot block.
  pthread_mutex_lock(&queue->lock);
  pthread_mutex_unlock(&queue->lock);
  pthread_mutex_destroy(&queue->lock);
  if (pthread_mutex_init(&queue->lock, nullptr) != 0) return -1;
  return 0;
}

qbuf *get_buf(buf_queue *queue) {
  pthread_mutex_lock(&queue->lock);
  qbuf *out = nullptr;
  if (queue->qbuf_node_num > 0 && queue->head.next != &queue->head) {
    qbuf_link *link = queue->head.next;
    unlink_node(link);
    queue->qbuf_node_num--;
    out = from_link(link);
  }
  pthread_mutex_unlock(&queue->lock);
  return out;
}

void append_buf(buf_queue *queue, qbuf *buffer) {
  // A free buffer holds no message: a large one's heap text goes with it.
  if (queue == &empty_qbuf_list && buffer->big) {
    free(buffer->big);
    buffer->big = nullptr;
  }
  pthread_mutex_lock(&queue->lock);
  link_tail(&queue->head, &buffer->links);
  queue->qbuf_node_num++;
  pthread_mutex_unlock(&queue->lock);
}

int get_qbuf_node_num(buf_queue *queue) {
  pthread_mutex_lock(&queue->lock);
  int n = queue->qbuf_node_num;
  pthread_mutex_unlock(&queue->lock);
  return n;
}

int qbuf_node_move(buf_queue *from, buf_queue *to) {
  qbuf *buffer = from->get(from);
  if (buffer == nullptr) return -1;
  to->append(to, buffer);
  return 0;
}

void buf_queue_display(buf_queue *queue) {
  // Walked under the lock: the walk is cheap and a racing append would corrupt it.
  pthread_mutex_lock(&queue->lock);
  int count = 0;
  for (qbuf_link *l = queue->head.next; l != &queue->head; l = l->next) ++count;
  pthread_mutex_unlock(&queue->lock);
  LOG_AT(kListSite, 4, "\n******Nodes in list begin******\n");
  LOG_AT(kListSite, 4, "node count : %d\n", count);
  LOG_AT(kListSite, 4, "****** Nodes in list end ******\n");
}

void reset_buf_queues() {
  empty_qbuf_list.reset_lock(&empty_qbuf_list);
  send_qbuf_list.reset_lock(&send_qbuf_list);
  recv_qbuf_list.reset_lock(&recv_qbuf_list);
  while (send_qbuf_list.move(&send_qbuf_list, &empty_qbuf_list) == 0) {
  }
  while (recv_qbuf_list.move(&recv_qbuf_list, &empty_qbuf_list) == 0) {
  }
  empty_qbuf_list.display(&empty_qbuf_list);
  send_qbuf_list.display(&send_qbuf_list);
  recv_qbuf_list.display(&recv_qbuf_list);
}
