#include "util/file.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

namespace quarndb::util {
namespace {

// Key files of every size around the reader's first buffer, and a file whose size says nothing
// of what it holds (/proc): read whole, exactly; a file past the limit is refused.
TEST(ReadSecretFile, ReadsWholeAtEverySizeAndRefusesPastTheLimit) {
  const std::string path =
      (std::filesystem::temp_directory_path() / ("secretfile-" + std::to_string(::getpid())))
          .string();
  for (size_t n : {size_t{0}, size_t{1}, size_t{255}, size_t{256}, size_t{257}, size_t{70000}}) {
    std::string text(n, '\0');
    for (size_t i = 0; i < n; ++i) text[i] = static_cast<char>('a' + i % 26);
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    Result<std::string> got = ReadSecretFile(path);
    ASSERT_TRUE(got.ok()) << n << ": " << got.error().message();
    EXPECT_EQ(*got, text) << n;
  }
  Result<std::string> tooBig = ReadSecretFile(path, 1000);
  ASSERT_FALSE(tooBig.ok());
  EXPECT_NE(tooBig.error().message().find(path), std::string::npos) << tooBig.error().message();
  std::remove(path.c_str());

  Result<std::string> proc = ReadSecretFile("/proc/self/status");
  ASSERT_TRUE(proc.ok()) << proc.error().message();
  EXPECT_GT(proc->size(), 256u);
  EXPECT_TRUE(proc->ends_with("\n"));
  EXPECT_FALSE(ReadSecretFile(path).ok());
}

}  // namespace
}  // namespace quarndb::util
