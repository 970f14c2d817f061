/*
 * Formats the outcome of a run as one comma-separated line of name=value pairs that a script can
 * pick out by its prefix. The four printers share the position fields passed in ResultFields and
 * take the block size from the global constant; they differ in how they name devices and in which
 * counts they carry. None of them keeps state or flushes the stream.
 */
#include "result_lines.hpp"

#include "settings.hpp"

namespace mirrorscan {

// The errcount of 1 is part of the format, so it does not reflect lasting differences counted
// earlier in the cycle.
void print_result_d(std::FILE* out, const ResultFields& fields, const std::string& path,
                    long long rusec, const char* error) {
  std::fprintf(out,
               "//mirrorscan:dev='%s',staddr=%lld,cycles=%d/%d,mbrange=%lld,bsize=%d,blkno=%lld/"
               "%lld,rusec=%lld,errcount=1,error='%s'\n",
               path.c_str(), fields.staddr, fields.cycle, fields.cycles, fields.mbrange, bsize,
               fields.blkno, fields.max_block, rusec, error);
}

// devcount covers the whole set of devices, while devs names just the differing pair, joined by a
// slash.
void print_result_p(std::FILE* out, const ResultFields& fields, int devcount,
                    const std::string& expect_path, const std::string& read_path, long long rusec,
                    int errcount, const char* error) {
  std::fprintf(out,
               "//mirrorscan:devcount=%d,devs='%s/%s',staddr=%lld,cycles=%d/%d,mbrange=%lld,"
               "bsize=%d,blkno=%lld/%lld,rusec=%lld,errcount=%d,error='%s'\n",
               devcount, expect_path.c_str(), read_path.c_str(), fields.staddr, fields.cycle,
               fields.cycles, fields.mbrange, bsize, fields.blkno, fields.max_block, rusec,
               errcount, error);
}

void print_result_r(std::FILE* out, const ResultFields& fields, int errcount, const char* error) {
  std::fprintf(out,
               "//mirrorscan:staddr=%lld,cycles=%d/%d,mbrange=%lld,bsize=%d,blkno=%lld/%lld,"
               "errcount=%d,error='%s'\n",
               fields.staddr, fields.cycle, fields.cycles, fields.mbrange, bsize, fields.blkno,
               fields.max_block, errcount, error);
}

void print_result_s(std::FILE* out, const ResultFields& fields,
                    const std::vector<std::string>& paths, long long rusec) {
  // The line is built by several writes and ends with the newline of the last one, so nothing else
  // may print to out in between.
  std::fprintf(out, "//mirrorscan:devcount=%d,devs=", static_cast<int>(paths.size()));
  for (std::size_t i = 0; i < paths.size(); ++i) {
    // Semicolons part the paths because a comma ends the field: paths a and b give devs=a;b, and
    // then staddr follows.
    std::fprintf(out, "%s%c", paths[i].c_str(), i + 1 < paths.size() ? ';' : ',');
  }
  std::fprintf(out,
               "staddr=%lld,cycles=%d/%d,mbrange=%lld,bsize=%d,blkno=%lld/%lld,rusec=%lld,"
               "errcount=0,error='%s'\n",
               fields.staddr, fields.cycle, fields.cycles, fields.mbrange, bsize, fields.blkno,
               fields.max_block, rusec, "OK");
}

}  // namespace mirrorscan
