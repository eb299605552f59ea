#pragma once

#include <gtk/gtk.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "bridge/requests.hpp"

// The file dialogs and questions that the page may open over the window. Main thread only: each
// call returns at once, the window keeps working while the dialog is open (it is modal for its
// parent only), and `done` runs exactly once on the main thread.
namespace mz::ops {

// The dialogs take the page's own requests as the bridge read them: a missing or empty title gives
// the dialog's own, filter extensions come without the dot ("*" admits every file), and the
// default path is a folder to start in or a file to preselect (for saving, a suggested name).
// `done` receives the chosen paths, or nullopt when the user cancels or closes the dialog.
void open_dialog(GtkWindow* parent, bridge::OpenDialog options,
                 std::function<void(std::optional<std::vector<std::string>>)> done);
void save_dialog(GtkWindow* parent, bridge::SaveDialog options,
                 std::function<void(std::optional<std::string>)> done);

enum class AskButtons { YesNo, OkCancel };

// A modal question over `parent`: true for "Ja"/"OK"; false for the other button, for closing the
// question without a choice, and when the question goes away with its window.
void ask(GtkWindow* parent, std::string title, std::string message, AskButtons buttons,
         std::function<void(bool)> done);

}  // namespace mz::ops
