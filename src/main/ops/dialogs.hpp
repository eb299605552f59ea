#pragma once

#include <gtk/gtk.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

// The file dialogs and questions that the page may open over the window. Main thread only: each
// call returns at once, the window keeps working while the dialog is open (it is modal for its
// parent only), and `done` runs exactly once on the main thread.
namespace mz::ops {

struct FileFilter {
    std::string name{};
    std::vector<std::string> extensions{};  // without the dot; "*" admits every file
};

struct OpenDialogOptions {
    std::string title{};
    std::vector<FileFilter> filters{};
    bool directory = false;
    bool multiple = false;
    std::optional<std::string> default_path{};  // a folder to start in, or a file to preselect
};

struct SaveDialogOptions {
    std::string title{};
    std::vector<FileFilter> filters{};
    std::optional<std::string> default_path{};  // a suggested name, or a path
};

// `done` receives the chosen paths, or nullopt when the user cancels or closes the dialog.
void open_dialog(GtkWindow* parent, OpenDialogOptions options,
                 std::function<void(std::optional<std::vector<std::string>>)> done);
void save_dialog(GtkWindow* parent, SaveDialogOptions options,
                 std::function<void(std::optional<std::string>)> done);

enum class AskButtons { YesNo, OkCancel };

// A modal question over `parent`: true for "Ja"/"OK"; false for the other button, for closing the
// question without a choice, and when the question goes away with its window.
void ask(GtkWindow* parent, std::string title, std::string message, AskButtons buttons,
         std::function<void(bool)> done);

}  // namespace mz::ops
