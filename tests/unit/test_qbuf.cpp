/*
 * Exercises a fixed pool of message buffers that circulate between three global queues: empty,
 * send and receive. A buffer is taken from the empty queue, filled, appended to another queue and
 * finally returned. While it is held by a caller it belongs to no queue, so the node counts show
 * where the pool's buffers are. Each test starts with a full empty queue.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "core/logger.h"
#include "core/qbuf.h"

namespace {

class QbufTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log_out_mode = 3;  // the queues log; keep the output quiet
    // Every queue must be initialised before the pool is created in the empty one.
    for (buf_queue *q : {&empty_qbuf_list, &send_qbuf_list, &recv_qbuf_list})
      ASSERT_EQ(init_list_member(q), 0);
    ASSERT_EQ(buf_queue_create(&empty_qbuf_list, QBUF_POOL_SIZE), 0);
  }
  void TearDown() override {
    for (buf_queue *q : {&empty_qbuf_list, &send_qbuf_list, &recv_qbuf_list}) buf_queue_destroy(q);
    log_out_mode = 0;
  }
};

TEST_F(QbufTest, SixBuffersThenNull) {
  std::vector<qbuf *> taken;
  std::set<qbuf *> distinct;
  for (int i = 0; i < QBUF_POOL_SIZE; ++i) {
    qbuf *b = get_buf(&empty_qbuf_list);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(qbuf_get_data(b), b->data);
    // The data array sits at offset 0, so a buffer and its data share one address.
    EXPECT_EQ(static_cast<void *>(b->data), static_cast<void *>(b));
    taken.push_back(b);
    distinct.insert(b);
  }
  EXPECT_EQ(distinct.size(), static_cast<size_t>(QBUF_POOL_SIZE));
  // An exhausted pool gives null at once instead of waiting for a buffer to come back.
  EXPECT_EQ(get_buf(&empty_qbuf_list), nullptr);
  EXPECT_EQ(get_qbuf_node_num(&empty_qbuf_list), 0);
  for (qbuf *b : taken) append_buf(&empty_qbuf_list, b);
  EXPECT_EQ(get_qbuf_node_num(&empty_qbuf_list), QBUF_POOL_SIZE);
}

TEST_F(QbufTest, FirstInFirstOut) {
  std::vector<qbuf *> order;
  for (int i = 0; i < 4; ++i) {
    qbuf *b = get_buf(&empty_qbuf_list);
    qbuf_copy_to_data(b, ("msg" + std::to_string(i)).c_str());
    append_buf(&send_qbuf_list, b);
    order.push_back(b);
  }
  for (int i = 0; i < 4; ++i) {
    qbuf *b = get_buf(&send_qbuf_list);
    // Compares pointers as well as text: the queue passes on the buffer itself, not a copy.
    ASSERT_EQ(b, order[static_cast<size_t>(i)]);
    char out[16];
    qbuf_copy_from_data(b, out, sizeof(out));
    EXPECT_EQ(std::string(out), "msg" + std::to_string(i));
    append_buf(&empty_qbuf_list, b);
  }
  EXPECT_EQ(get_buf(&send_qbuf_list), nullptr);
}

TEST_F(QbufTest, MoveFromEmptyQueueChangesNothing) {
  // The failed move must leave the destination's count unchanged too.
  EXPECT_EQ(qbuf_node_move(&send_qbuf_list, &empty_qbuf_list), -1);
  EXPECT_EQ(get_qbuf_node_num(&empty_qbuf_list), QBUF_POOL_SIZE);
  EXPECT_EQ(get_qbuf_node_num(&send_qbuf_list), 0);
  EXPECT_EQ(qbuf_node_move(&empty_qbuf_list, &recv_qbuf_list), 0);
  EXPECT_EQ(get_qbuf_node_num(&recv_qbuf_list), 1);
}

TEST_F(QbufTest, ResetReturnsQueuedBuffersButNotHeldOnes) {
  qbuf *held = get_buf(&empty_qbuf_list);
  for (int i = 0; i < 3; ++i) qbuf_node_move(&empty_qbuf_list, &send_qbuf_list);
  qbuf_node_move(&empty_qbuf_list, &recv_qbuf_list);
  reset_buf_queues();
  // One buffer is held, three are in send and one in receive. The reset brings those four back, so
  // just the held one is missing until its holder appends it.
  EXPECT_EQ(get_qbuf_node_num(&empty_qbuf_list), QBUF_POOL_SIZE - 1);
  EXPECT_EQ(get_qbuf_node_num(&send_qbuf_list), 0);
  EXPECT_EQ(get_qbuf_node_num(&recv_qbuf_list), 0);
  append_buf(&empty_qbuf_list, held);
  EXPECT_EQ(get_qbuf_node_num(&empty_qbuf_list), QBUF_POOL_SIZE);
}

TEST_F(QbufTest, CopiesAreBoundedByTheBuffers) {
  qbuf *b = get_buf(&empty_qbuf_list);
  std::string huge(QBUF_DATA_SIZE + 100, 'z');
  qbuf_copy_to_data(b, huge.c_str());
  // The text is cut so that the last byte stays free for the terminator.
  EXPECT_EQ(strlen(b->data), static_cast<size_t>(QBUF_DATA_SIZE - 1));
  char small[8];
  qbuf_copy_from_data(b, small, sizeof(small));
  // Eight bytes hold seven characters and the terminator.
  EXPECT_STREQ(small, "zzzzzzz");
  append_buf(&empty_qbuf_list, b);
}

}  // namespace
