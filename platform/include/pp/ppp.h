// The module's entry points and the tables through which the browser reaches it.
#pragma once

#include <cstdint>

#include "pp/types.h"
#include "pp/var.h"

typedef const void* (*PPB_GetInterface)(const char* interface_name);

struct PPP_Instance_1_1 {
  PP_Bool (*DidCreate)(PP_Instance instance, uint32_t argc, const char* argn[], const char* argv[]);
  void (*DidDestroy)(PP_Instance instance);
  void (*DidChangeView)(PP_Instance instance, PP_Resource view);
  void (*DidChangeFocus)(PP_Instance instance, PP_Bool has_focus);
  PP_Bool (*HandleDocumentLoad)(PP_Instance instance, PP_Resource url_loader);
};

struct PPP_Messaging_1_0 {
  void (*HandleMessage)(PP_Instance instance, const pp::Var& message);
};

struct PPP_InputEvent_0_1 {
  PP_Bool (*HandleInputEvent)(PP_Instance instance, PP_Resource input_event);
};

// Provided by the platform library; the module defines pp::CreateModule.
int32_t PPP_InitializeModule(PP_Module module, PPB_GetInterface get_browser_interface);
void PPP_ShutdownModule();
const void* PPP_GetInterface(const char* interface_name);
