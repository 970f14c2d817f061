#pragma once

// The machine-readable "//mirrorscan:" result lines, one per run, on standard output.

#include <cstdio>
#include <string>
#include <vector>

namespace mirrorscan {

// Fields every result line shares.
struct ResultFields {
  long long staddr = 0;
  int cycle = 0;  // cycles completed before the current one (all of them on success)
  int cycles = 0;
  long long mbrange = 0;
  long long blkno = 0;
  long long max_block = 0;
};

// D: a device read failed.
void print_result_d(std::FILE* out, const ResultFields& fields, const std::string& path,
                    long long rusec, const char* error);

// P: too many lasting differences; the pair named is the one that differed last.
void print_result_p(std::FILE* out, const ResultFields& fields, int devcount,
                    const std::string& expect_path, const std::string& read_path, long long rusec,
                    int errcount, const char* error);

// R: the cycle ended with lasting differences.
void print_result_r(std::FILE* out, const ResultFields& fields, int errcount, const char* error);

// S: every cycle completed with all copies equal.
void print_result_s(std::FILE* out, const ResultFields& fields,
                    const std::vector<std::string>& paths, long long rusec);

}  // namespace mirrorscan
