/*
 * Checks the error values that the program passes around: how a code and a detail become text and
 * an HTTP status, and how wrapping keeps the cause reachable. An error built at the bottom is
 * wrapped by WrapError or Errorf, then searched again with AsAppError or IsNotExist. A default
 * Error stands for success throughout.
 */
#include "common/error.h"
#include "common/app_error.h"
#include "common/format.h"

#include <gtest/gtest.h>

namespace bx {
namespace {

TEST(AppErrorTest, TextAndStatusFollowTheCodeTable) {
  struct Case {
    ErrorCode code;
    std::string detail;
    std::string text;
    int status;
  };
  // An empty detail also drops the ": " before it. A code outside the table is no failure: BX9999
  // keeps its number, gets a general text and maps to 500.
  const Case cases[] = {
      {kErrChunkNotFound, "c1", "[BX0005] 分片不存在: c1", 404},
      {kErrChunkNotFound, "", "[BX0005] 分片不存在", 404},
      {kErrInsufficientSpace, "x", "[BX0006] 存储空间不足: x", 507},
      {kErrUnauthorized, "无效的认证令牌", "[BX0017] 未授权: 无效的认证令牌", 401},
      {kErrConfig, "", "[BX0001] 配置错误", 500},
      {kErrChecksumMismatch, "", "[BX0007] 校验和不匹配", 400},
      {kErrNodeExists, "", "[BX0015] 节点已存在", 409},
      {kErrNotImplemented, "", "[BX0019] 功能未实现", 501},
      {"BX9999", "d", "[BX9999] 未知错误: d", 500},
  };
  for (const Case& c : cases) {
    Error err = NewAppError(c.code, "SomeOp", c.detail);
    EXPECT_EQ(err.Text(), c.text);
    const AppError* app = AsAppError(err);
    ASSERT_NE(app, nullptr);
    EXPECT_EQ(app->HTTPStatus(), c.status) << c.code;
    EXPECT_EQ(app->Op, "SomeOp");
  }
}

TEST(AppErrorTest, RecordsTheCallersSourceLine) {
  // Must stay directly above the NewAppError call, as it computes that call's line from its own.
  int line = __LINE__ + 1;
  Error err = NewAppError(kErrInternal, "op", "d");
  const AppError* app = AsAppError(err);
  ASSERT_NE(app, nullptr);
  EXPECT_EQ(app->Line, line);
  EXPECT_NE(app->File.find("error_test.cpp"), std::string::npos);
}

TEST(AppErrorTest, WrapKeepsTheCauseAndAnAbsentCauseGivesNoError) {
  // Wrapping success must stay success, so a caller can wrap a result without testing it first.
  EXPECT_FALSE(WrapError(kErrConfig, "validateConfig", Error()).Failed());
  Error cause = NewError("无效的监听端口 0，必须在 1-65535 之间");
  Error err = WrapError(kErrConfig, "validateConfig", cause);
  EXPECT_EQ(err.Text(), "[BX0001] 配置错误: 无效的监听端口 0，必须在 1-65535 之间");
  // Compares pointers, so the cause must be the same object and not a copy with equal text.
  EXPECT_EQ(err.Unwrap().get(), cause.get());
  // An application error deeper in a chain is found.
  Error outer = Errorf("配置校验失败: %w", err);
  EXPECT_EQ(outer.Text(), "配置校验失败: [BX0001] 配置错误: 无效的监听端口 0，必须在 1-65535 之间");
  ASSERT_NE(AsAppError(outer), nullptr);
  EXPECT_EQ(AsAppError(outer)->Code, "BX0001");
}

TEST(ErrorTest, SystemErrorsAreSearchableByErrno) {
  // The errno survives the outer %w, which is how IsNotExist recognises ENOENT; an equal-looking
  // text alone would not do.
  Error err = Errorf("打开文件失败: %w", SysError("open", "/x", ENOENT));
  EXPECT_EQ(err.Text(), "打开文件失败: open /x: no such file or directory");
  EXPECT_TRUE(IsNotExist(err));
  EXPECT_FALSE(IsNotExist(NewError("x")));
  EXPECT_FALSE(IsNotExist(Error()));
}

}  // namespace
}  // namespace bx
