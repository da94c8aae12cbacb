#pragma once

#include "dov2eror/ProxyController.h"
#include "pp/module.h"

// The module object: makes one controller per embedding of the module in a page.
class ProxyModule : public pp::Module {
 public:
  ProxyModule() : pp::Module() {}
  virtual ~ProxyModule() {}

  virtual pp::Instance* CreateInstance(PP_Instance instance) { return new ProxyController(instance); }
};
