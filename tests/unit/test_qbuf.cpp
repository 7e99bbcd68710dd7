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
    for (buf_queue *q : {&empty_qbuf_list, &send_qbuf_list, &recv_qbuf_list})
      ASSERT_EQ(init_list_member(q), 0);
    ASSERT_EQ(empty_qbuf_list.create(&empty_qbuf_list, QBUF_POOL_SIZE), 0);
  }
  void TearDown() override {
    for (buf_queue *q : {&empty_qbuf_list, &send_qbuf_list, &recv_qbuf_list}) q->destroy(q);
    log_out_mode = 0;
  }
};

TEST_F(QbufTest, SixBuffersThenNull) {
  std::vector<qbuf *> taken;
  std::set<qbuf *> distinct;
  for (int i = 0; i < QBUF_POOL_SIZE; ++i) {
    qbuf *b = empty_qbuf_list.get(&empty_qbuf_list);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->get_data(b), b->data);
    EXPECT_EQ(static_cast<void *>(b->data), static_cast<void *>(b));
    taken.push_back(b);
    distinct.insert(b);
  }
  EXPECT_EQ(distinct.size(), static_cast<size_t>(QBUF_POOL_SIZE));
  EXPECT_EQ(empty_qbuf_list.get(&empty_qbuf_list), nullptr);
  EXPECT_EQ(empty_qbuf_list.count(&empty_qbuf_list), 0);
  for (qbuf *b : taken) empty_qbuf_list.append(&empty_qbuf_list, b);
  EXPECT_EQ(empty_qbuf_list.count(&empty_qbuf_list), QBUF_POOL_SIZE);
}

TEST_F(QbufTest, FirstInFirstOut) {
  std::vector<qbuf *> order;
  for (int i = 0; i < 4; ++i) {
    qbuf *b = empty_qbuf_list.get(&empty_qbuf_list);
    b->copy_to_data(b, ("msg" + std::to_string(i)).c_str());
    send_qbuf_list.append(&send_qbuf_list, b);
    order.push_back(b);
  }
  for (int i = 0; i < 4; ++i) {
    qbuf *b = send_qbuf_list.get(&send_qbuf_list);
    ASSERT_EQ(b, order[static_cast<size_t>(i)]);
    char out[16];
    b->copy_from_data(b, out, sizeof(out));
    EXPECT_EQ(std::string(out), "msg" + std::to_string(i));
    empty_qbuf_list.append(&empty_qbuf_list, b);
  }
  EXPECT_EQ(send_qbuf_list.get(&send_qbuf_list), nullptr);
}

TEST_F(QbufTest, MoveFromEmptyQueueChangesNothing) {
  EXPECT_EQ(send_qbuf_list.move(&send_qbuf_list, &empty_qbuf_list), -1);
  EXPECT_EQ(empty_qbuf_list.count(&empty_qbuf_list), QBUF_POOL_SIZE);
  EXPECT_EQ(send_qbuf_list.count(&send_qbuf_list), 0);
  EXPECT_EQ(empty_qbuf_list.move(&empty_qbuf_list, &recv_qbuf_list), 0);
  EXPECT_EQ(recv_qbuf_list.count(&recv_qbuf_list), 1);
}

TEST_F(QbufTest, ResetReturnsQueuedBuffersButNotHeldOnes) {
  qbuf *held = empty_qbuf_list.get(&empty_qbuf_list);
  for (int i = 0; i < 3; ++i) empty_qbuf_list.move(&empty_qbuf_list, &send_qbuf_list);
  empty_qbuf_list.move(&empty_qbuf_list, &recv_qbuf_list);
  reset_buf_queues();
  EXPECT_EQ(empty_qbuf_list.count(&empty_qbuf_list), QBUF_POOL_SIZE - 1);
  EXPECT_EQ(send_qbuf_list.count(&send_qbuf_list), 0);
  EXPECT_EQ(recv_qbuf_list.count(&recv_qbuf_list), 0);
  empty_qbuf_list.append(&empty_qbuf_list, held);
  EXPECT_EQ(empty_qbuf_list.count(&empty_qbuf_list), QBUF_POOL_SIZE);
}

TEST_F(QbufTest, CopiesAreBoundedByTheBuffers) {
  qbuf *b = empty_qbuf_list.get(&empty_qbuf_list);
  std::string huge(QBUF_DATA_SIZE + 100, 'z');
  b->copy_to_data(b, huge.c_str());
  EXPECT_EQ(strlen(b->data), static_cast<size_t>(QBUF_DATA_SIZE - 1));
  char small[8];
  b->copy_from_data(b, small, sizeof(small));
  EXPECT_STREQ(small, "zzzzzzz");
  empty_qbuf_list.append(&empty_qbuf_list, b);
}

}  // namespace
