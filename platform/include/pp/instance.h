#pragma once

#include <cstdint>

#include "pp/instance_handle.h"
#include "pp/resource.h"
#include "pp/types.h"
#include "pp/var.h"

namespace pp {

// Placeholders for the view, input and document objects; the module never asks for them.
class View : public Resource {
 public:
  View() = default;
  explicit View(PP_Resource resource) : Resource(resource) {}
};
class Rect {
 public:
  int32_t x = 0, y = 0, width = 0, height = 0;
};
class InputEvent : public Resource {
 public:
  InputEvent() = default;
  explicit InputEvent(PP_Resource resource) : Resource(resource) {}
};
class URLLoader : public Resource {
 public:
  URLLoader() = default;
  explicit URLLoader(PP_Resource resource) : Resource(resource) {}
};

class Instance {
 public:
  explicit Instance(PP_Instance instance);
  virtual ~Instance();
  Instance(const Instance&) = delete;
  Instance& operator=(const Instance&) = delete;

  PP_Instance pp_instance() const { return pp_instance_; }

  virtual bool Init(uint32_t argc, const char* argn[], const char* argv[]);
  virtual void DidChangeView(const View& view);
  virtual void DidChangeView(const Rect& position, const Rect& clip);
  virtual void DidChangeFocus(bool has_focus);
  virtual bool HandleInputEvent(const InputEvent& event);
  virtual bool HandleDocumentLoad(const URLLoader& url_loader);
  virtual void HandleMessage(const Var& message);

  // Hands a value to this instance's page ("PPB_Messaging;1.2", else 1.0); dropped
  // when the browser offers neither.
  void PostMessage(const Var& message);

 private:
  PP_Instance pp_instance_;
};

}  // namespace pp
