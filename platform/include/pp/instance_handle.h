#pragma once

#include "pp/types.h"

namespace pp {

class Instance;

// The identity of an instance, handed to every resource constructor.
class InstanceHandle {
 public:
  InstanceHandle(Instance* instance);
  explicit InstanceHandle(PP_Instance pp_instance) : pp_instance_(pp_instance) {}
  PP_Instance pp_instance() const { return pp_instance_; }

 private:
  PP_Instance pp_instance_;
};

}  // namespace pp
