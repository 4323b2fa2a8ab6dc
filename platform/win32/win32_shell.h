#pragma once
// The shell's declarations (ShellExecuteEx, CommandLineToArgvW), which the lean windows.h of
// platform/win32/win32.h leaves out; always on top of that header's settings.
#include "platform/win32/win32.h"
// clang-format off
#include <shellapi.h>
// clang-format on
