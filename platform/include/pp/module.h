#pragma once

#include <map>
#include <memory>

#include "pp/core.h"
#include "pp/instance.h"
#include "pp/ppp.h"
#include "pp/types.h"

namespace pp {

class Module {
 public:
  typedef std::map<PP_Instance, Instance*> InstanceMap;

  Module();
  virtual ~Module();
  Module(const Module&) = delete;
  Module& operator=(const Module&) = delete;

  // The module object of this process, or null before start and after shutdown.
  static Module* Get();

  virtual bool Init();
  virtual Instance* CreateInstance(PP_Instance instance) = 0;

  PP_Module pp_module() const { return pp_module_; }
  PPB_GetInterface get_browser_interface() const { return get_browser_interface_; }
  Core* core() { return core_.get(); }

  const void* GetBrowserInterface(const char* interface_name);
  const void* GetPluginInterface(const char* interface_name);

  Instance* InstanceForPPInstance(PP_Instance instance);
  const InstanceMap& current_instances() const { return current_instances_; }

  // Used by the entry points.
  bool InternalInit(PP_Module mod, PPB_GetInterface get_browser_interface);
  void AddInstance(PP_Instance instance, Instance* object) { current_instances_[instance] = object; }
  void RemoveInstance(PP_Instance instance) { current_instances_.erase(instance); }

 private:
  PP_Module pp_module_ = 0;
  PPB_GetInterface get_browser_interface_ = nullptr;
  std::unique_ptr<Core> core_;
  InstanceMap current_instances_;
};

// Defined by the module: makes the module object. Called once at start.
Module* CreateModule();

}  // namespace pp
