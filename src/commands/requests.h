// Request records of the exam commands, read from the JSON argument "req".
#pragma once

#include <optional>
#include <string>

namespace commands {

struct EnterExamRequest {
  std::string session_id;
  std::optional<std::string> session_token;  // absent or null: none
};

struct ExitExamRequest {
  std::string session_id;
};

struct ArmHeartbeatRequest {
  std::string session_id;
  std::string session_token;
};

}  // namespace commands
