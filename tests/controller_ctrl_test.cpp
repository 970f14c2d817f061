/*
 * Puts command texts through the control port's parser and compares the return code and the
 * complete log output with a table of expected results. The connection is built by hand with the
 * text already in its buffer, so the cases cover parsing and its messages, not reading or
 * replying. Each case clears the global list of local nodes and gets a fresh connection and log
 * capture, so no row depends on the one before it.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "controller/controller_internal.hpp"
#include "log_capture.hpp"

namespace {

// Runs one read's worth of text through the command parser. No node is
// local, so every recognised command stops silently after its notice.
std::string handle(const std::string& text, int* rc = nullptr) {
  local_nodes.clear();
  CtrlConn conn;
  snprintf(conn.addr, sizeof(conn.addr), "127.0.0.1");
  conn.port = 4000;
  // The parser finds its input as a terminated string in the connection's buffer; a text longer
  // than that buffer would be cut here.
  snprintf(conn.buf, sizeof(conn.buf), "%s", text.c_str());
  std::vector<unsigned char> buf(kMsgBufSize);
  LogCapture log;
  int r = handle_ctrl_cmd(&conn, buf.data(), buf.size(), -1);
  if (rc != nullptr) *rc = r;
  return log.dump();
}

TEST(CtrlCommand, Grammar) {
  struct Case {
    const char* text;
    int rc;
    std::string log;
  };
  const std::string from = "notice: handle_ctrl_cmd(): MSG from CTRL client 127.0.0.1:4000: ";
  // The command is matched by prefix and in either case, so ds_pingX counts as ds_ping. Text after
  // the first newline is not acted on, and a text without a newline is malformed (-1). A VDisk
  // argument keeps its trailing blank. An empty or unknown line is ignored with 0, while a known
  // command that lacks an argument returns -1.
  const Case cases[] = {
      {"ds_ping 17\n", 0, from + "DS_PING Node=17\n"},
      {"ds_ping 17\r\n", 0, from + "DS_PING Node=17\n"},
      {"DS_PING 17\n", 0, from + "DS_PING Node=17\n"},
      {"ds_ping 17\nvdisk_deleted 17 V1\n", 0, from + "DS_PING Node=17\n"},
      {"single_vdisk_ping 17 V1\n", 0, from + "SINGLE_VDISK_PING Node=17 VDisk=V1\n"},
      {"single_vdisk_ping 17 V1 \n", 0, from + "SINGLE_VDISK_PING Node=17 VDisk=V1 \n"},
      {"vdisk_deleted 17 V1\n", 0, from + "VDISK_DELETED Node=17 VDisk=V1\n"},
      {"Vdisk_Deleted 17 V1\n", 0, from + "VDISK_DELETED Node=17 VDisk=V1\n"},
      {"ds_pingX 17\n", 0, from + "DS_PING Node=17\n"},
      {"ds_ping 17", -1, "error: handle_ctrl_cmd(): Malformed CTRL MSG ds_ping 17\n"},
      {"\n", 0, "notice: handle_ctrl_cmd(): MSG (ignored) from CTRL client 127.0.0.1:4000: \n"},
      {"hello world\n", 0,
       "notice: handle_ctrl_cmd(): MSG (ignored) from CTRL client 127.0.0.1:4000: hello world\n"},
      {"ds_ping\n", -1, "error: handle_ctrl_cmd(): Missing Node UUID for CTRL ds_ping\n"},
      {"single_vdisk_ping\n", -1,
       "error: handle_ctrl_cmd(): Missing Node UUID for CTRL single_vdisk_ping\n"},
      {"single_vdisk_ping 17\n", -1,
       "error: handle_ctrl_cmd(): Missing VDisk UUID for CTRL single_vdisk_ping\n"},
      {"vdisk_deleted\n", -1,
       "error: handle_ctrl_cmd(): Missing Node UUID for CTRL vdisk_deleted\n"},
      {"vdisk_deleted 17\n", -1,
       "error: handle_ctrl_cmd(): Missing VDisk UUID for CTRL vdisk_deleted\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    int rc = 0;
    EXPECT_EQ(handle(c.text, &rc), c.log);
    EXPECT_EQ(rc, c.rc);
  }
}

}  // namespace
