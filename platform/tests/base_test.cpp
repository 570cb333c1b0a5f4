/*
 * Checks the base layer's Windows-style result codes, the path of the running program, and the
 * console and COM calls.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "platform/base/com.h"
#include "platform/base/console.h"
#include "platform/base/executable_path.h"
#include "platform/base/result_code.h"

namespace {

TEST(ResultCode, PrintsEightHexDigits) {
  EXPECT_EQ(korvane::platform::resultCodeHex(E_FAIL), "80004005");
  EXPECT_EQ(korvane::platform::resultCodeHex(static_cast<HRESULT>(0x88890004u)), "88890004");
  EXPECT_EQ(korvane::platform::resultCodeHex(S_OK), "00000000");
  // Short values are padded with zeros to eight digits.
  EXPECT_EQ(korvane::platform::resultCodeHex(0x1A), "0000001A");
  EXPECT_TRUE(FAILED(E_FAIL));
  // S_FALSE is a success code although it is not zero.
  EXPECT_TRUE(SUCCEEDED(S_FALSE));
}

TEST(ExecutablePath, NamesThisTestProgram) {
  const std::filesystem::path exe = korvane::platform::currentExecutablePath();
  ASSERT_TRUE(exe.is_absolute()) << exe;
  // Tied to the name of the built test binary: renaming that target means changing this too.
  EXPECT_EQ(exe.filename(), "platform_base_test");
  EXPECT_TRUE(std::filesystem::exists(exe));
}

TEST(ConsoleAndCom, AreNoOpsThatSucceed) {
  EXPECT_EQ(SetConsoleOutputCP(CP_UTF8), TRUE);
  EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
  CoUninitialize();
  // Unlike the calls above, this one answers FALSE.
  EXPECT_EQ(SetConsoleCtrlHandler(nullptr, TRUE), FALSE);
}

}  // namespace
