#pragma once
// The role an object takes to be told by the engine upload wrapper how an upload ended.

#include <string>

class StateUpdater {
 public:
  virtual ~StateUpdater() = default;
  // 1 when the engine's error file is empty after the run, 0 otherwise.
  virtual void OperationState(int state) = 0;
  // The engine's error text, when it reported one.
  virtual void errorOccuredDuringOperation(const std::string& /*error*/) {}
};
