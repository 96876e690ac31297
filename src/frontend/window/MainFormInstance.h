#pragma once
// The main window once start-up has finished, shared by the files that build, start and end it.

namespace Velmora::Frontend {

class MainForm;

namespace MainFormInstance {

inline MainForm*& theInstance() {
    static MainForm* form = nullptr;
    return form;
}

} // namespace MainFormInstance

} // namespace Velmora::Frontend
