/*
 * Builds coded errors from a fixed table that supplies each code's message and HTTP status.
 * NewAppError starts a chain and WrapError extends one, both through the AppError constructor,
 * which looks up the message and composes the text once. Unknown codes are accepted and fall back
 * to a generic message and status 500.
 */
#include "common/app_error.h"

#include <array>
#include <utility>

#include "common/format.h"

namespace bx {

namespace {

struct CodeInfo {
  std::string_view code;
  std::string_view message;
  int status;
};

constexpr std::array<CodeInfo, 20> kCodeTable = {{
    {"BX0001", "配置错误", 500},     {"BX0002", "节点未注册", 401}, {"BX0003", "节点已离线", 503},
    {"BX0004", "文件不存在", 404},   {"BX0005", "分片不存在", 404}, {"BX0006", "存储空间不足", 507},
    {"BX0007", "校验和不匹配", 400}, {"BX0008", "操作超时", 408},   {"BX0009", "内部错误", 500},
    {"BX0010", "参数错误", 400},     {"BX0011", "上传失败", 500},   {"BX0012", "下载失败", 500},
    {"BX0013", "副本复制失败", 500}, {"BX0014", "副本数不足", 503}, {"BX0015", "节点已存在", 409},
    {"BX0016", "文件过大", 413},     {"BX0017", "未授权", 401},     {"BX0018", "禁止访问", 403},
    {"BX0019", "功能未实现", 501},   {"BX0020", "服务不可用", 503},
}};

// A linear scan; the pointer refers to static storage and stays valid, and nullptr means the code
// is not in the table.
const CodeInfo* Lookup(ErrorCode code) {
  for (const CodeInfo& info : kCodeTable) {
    if (info.code == code) return &info;
  }
  return nullptr;
}

}  // namespace

std::string_view ErrorMessage(ErrorCode code) {
  const CodeInfo* info = Lookup(code);
  return info != nullptr && !info->message.empty() ? info->message : "未知错误";
}

int ErrorHTTPStatus(ErrorCode code) {
  const CodeInfo* info = Lookup(code);
  return info != nullptr ? info->status : 500;
}

AppError::AppError(ErrorCode code, std::string op, std::string detail, Error cause,
                   const std::source_location& loc)
    : Code(code),
      Message(ErrorMessage(code)),
      Detail(std::move(detail)),
      Op(std::move(op)),
      File(loc.file_name()),
      Line(static_cast<int>(loc.line())),
      Err(std::move(cause)) {
  // Composed here because Text() returns a reference and needs a stored string.
  text_ = Detail.empty() ? Format("[%s] %s", Code, Message)
                         : Format("[%s] %s: %s", Code, Message, Detail);
}

Error NewAppError(ErrorCode code, std::string op, std::string detail, std::source_location loc) {
  return Error(std::make_shared<AppError>(code, std::move(op), std::move(detail), Error(), loc));
}

Error WrapError(ErrorCode code, std::string op, const Error& cause, std::source_location loc) {
  // Lets callers wrap a result without testing it first. For a real failure the texts nest:
  // wrapping "[BX0005] 分片不存在: c1" as BX0012 gives "[BX0012] 下载失败: [BX0005] 分片不存在: c1".
  if (!cause.Failed()) return Error();
  return Error(std::make_shared<AppError>(code, std::move(op), cause.Text(), cause, loc));
}

}  // namespace bx
