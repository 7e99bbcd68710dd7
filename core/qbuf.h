// The fixed pool of large message buffers moving between the free, send and
// receive queues. Users call the operations through the queue record.
#pragma once

#include <pthread.h>

#include <cstddef>

constexpr int QBUF_DATA_SIZE = 250000;  // also the largest HTTP response received
constexpr int QBUF_POOL_SIZE = 6;

struct qbuf_link {
  qbuf_link *next;
  qbuf_link *prev;
};

struct qbuf {
  char data[QBUF_DATA_SIZE];  // a NUL-terminated text; the buffer's identity
  // A request larger than `data` (malloc'ed, NUL-terminated): sent instead of
  // `data` and freed when the buffer returns to the free queue.
  char *big;
  qbuf_link links;
  char *(*get_data)(qbuf *buffer);
  void (*copy_to_data)(qbuf *buffer, const char *text);
  // Copies the data text into `out` (at most out_size - 1 characters).
  void (*copy_from_data)(qbuf *buffer, char *out, size_t out_size);
};

struct buf_queue {
  int qbuf_node_num;
  qbuf_link head;
  pthread_mutex_t lock;
  int (*create)(buf_queue *queue, int count);
  int (*destroy)(buf_queue *queue);
  int (*reset_lock)(buf_queue *queue);
  qbuf *(*get)(buf_queue *queue);
  void (*append)(buf_queue *queue, qbuf *buffer);
  int (*count)(buf_queue *queue);
  int (*move)(buf_queue *from, buf_queue *to);
  void (*display)(buf_queue *queue);
};

extern buf_queue empty_qbuf_list;
extern buf_queue send_qbuf_list;
extern buf_queue recv_qbuf_list;

int init_list_member(buf_queue *queue);
int buf_queue_create(buf_queue *queue, int count);
int buf_queue_destroy(buf_queue *queue);
int buf_queue_reset_lock(buf_queue *queue);
qbuf *get_buf(buf_queue *queue);
void append_buf(buf_queue *queue, qbuf *buffer);
int get_qbuf_node_num(buf_queue *queue);
int qbuf_node_move(buf_queue *from, buf_queue *to);
void buf_queue_display(buf_queue *queue);

char *qbuf_get_data(qbuf *buffer);
void qbuf_copy_to_data(qbuf *buffer, const char *text);
void qbuf_copy_from_data(qbuf *buffer, char *out, size_t out_size);

// Before a new ACS connection: fresh locks, every queued buffer back to the free queue.
void reset_buf_queues();
