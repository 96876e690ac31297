#pragma once
// Ends an assembled main window in order when a test leaves its scope, whatever failed on the way:
// the program shuts down before the stand-ins and folders the test made for it go.

#include "frontend/window/MainForm.h"

#include <memory>

namespace Velmora::Testing {

struct EndProgram {
    std::unique_ptr<Frontend::MainForm>& form;
    ~EndProgram() {
        if (!form)
            return;
        Frontend::MainForm::systemShutdown.store(true);
        form->Exit(false);
        form.reset();
    }
};

} // namespace Velmora::Testing
