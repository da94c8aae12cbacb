// A reference-counted handle on a browser-side resource.
#pragma once

#include "pp/types.h"

namespace pp {

struct PassRef {};

class Resource {
 public:
  Resource() : pp_resource_(0) {}
  Resource(const Resource& other);
  // Takes over one reference that the caller already holds.
  Resource(PassRef, PP_Resource resource) : pp_resource_(resource) {}
  // Adds a reference of its own.
  explicit Resource(PP_Resource resource);
  virtual ~Resource();
  Resource& operator=(const Resource& other);

  bool is_null() const { return pp_resource_ == 0; }
  PP_Resource pp_resource() const { return pp_resource_; }
  // Gives up the handle without releasing its reference.
  PP_Resource detach();

 protected:
  void PassRefFromConstructor(PP_Resource resource);
  void Clear();

 private:
  PP_Resource pp_resource_;
};

}  // namespace pp
