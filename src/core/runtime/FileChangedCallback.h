#pragma once
// The root object's file-changed callback: the front end installs a plain function that is told
// of every path whose backup state changed (a watched file added, changed or removed), so that its
// views and the file-manager overlays of that path are refreshed.

#include "platform/FilePath.h"

namespace Velmora {

using FileChangedCallBack = void (*)(const FilePath& path);

// Null removes the callback.
void setFileChangedCallBack(FileChangedCallBack callback);
FileChangedCallBack getFileChangedCallBack();
// Calls the callback with the path when one is installed.
void notifyFileChanged(const FilePath& path);

} // namespace Velmora
