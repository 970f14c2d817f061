/*
 * Builds the paths of the work directory's Node, Datastore and VDisk trees in buffers the caller
 * supplies. Functions taking a uuid as text first pass it through uuid_usable, which logs a
 * refusal under the caller's op, and leave the buffer unwritten if it is refused. format_fitting
 * then writes the path, or returns -1 with nothing logged when it does not fit.
 */
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "config.hpp"
#include "object.hpp"
#include "store_internal.hpp"
#include "syslog.hpp"

int format_fitting(char* buf, size_t size, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int len = vsnprintf(buf, size, fmt, ap);
  va_end(ap);
  // vsnprintf returns the length the whole text needs without its terminator, so a length equal to
  // size is already too long: 15 characters fit a 16-byte buffer, 16 do not.
  if (len < 0 || static_cast<size_t>(len) >= size) {
    // A refused text must not be used by mistake as a cut one.
    if (size > 0) buf[0] = '\0';
    return -1;
  }
  return 0;
}

std::string uuid_printable(const char* text) { return log_escaped(text, strlen(text), true); }

bool uuid_usable(const char* op, const char* text) {
  if (uuid_is_safe(text)) return true;
  log_error_as(op, "Unsafe uuid %s", uuid_printable(text).c_str());
  return false;
}

// The uuid field may be full with no terminator, hence the bounded strnlen; zeroing text first
// terminates the copy.
void dse_uuid_text(const DatastoreEntry* dse, char (&text)[16]) {
  memset(text, 0, sizeof(text));
  memcpy(text, dse->uuid, strnlen(dse->uuid, kUuidLen));
}

int node_top_path(PathBuf& buf) {
  return format_fitting(buf, sizeof(buf), "%s/Node", cfg_work_directory.c_str());
}

int node_path(PathBuf& buf, uint32_t nodeid) {
  return format_fitting(buf, sizeof(buf), "%s/Node/%u", cfg_work_directory.c_str(), nodeid);
}

int node_path_str(const char* op, PathBuf& buf, const char* nodeuuid) {
  if (!uuid_usable(op, nodeuuid)) return -1;
  return format_fitting(buf, sizeof(buf), "%s/Node/%s", cfg_work_directory.c_str(), nodeuuid);
}

int datastore_top_path(PathBuf& buf) {
  return format_fitting(buf, sizeof(buf), "%s/Datastore", cfg_work_directory.c_str());
}

int datastore_path(const char* op, PathBuf& buf, const char* dsuuid) {
  if (!uuid_usable(op, dsuuid)) return -1;
  return format_fitting(buf, sizeof(buf), "%s/Datastore/%s", cfg_work_directory.c_str(), dsuuid);
}

int vdisk_top_path(PathBuf& buf) {
  return format_fitting(buf, sizeof(buf), "%s/VDisk", cfg_work_directory.c_str());
}

int vdisk_path(const char* op, PathBuf& buf, const char* vdiskuuid) {
  if (!uuid_usable(op, vdiskuuid)) return -1;
  return format_fitting(buf, sizeof(buf), "%s/VDisk/%s", cfg_work_directory.c_str(), vdiskuuid);
}
