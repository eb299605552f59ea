/*
 * Opens GTK native file choosers and message-dialog questions over a parent window. make_chooser
 * builds a native dialog, and open_dialog or save_dialog set its filters and start place.
 * show_chooser then moves the dialog and its finishing callback into a heap PendingChooser whose
 * raw pointer rides on the response signal; on_chooser_response takes it back, which ends both.
 * ask builds a message dialog and attaches a PendingQuestion to it as object data, so the question
 * is freed with the dialog and answers false if no button answered it.
 */
#include "ops/dialogs.hpp"

#include <filesystem>
#include <memory>
#include <system_error>
#include <utility>

#include "config/config.hpp"
#include "ops/dialog_forms.hpp"
#include "platform/gobject.hpp"

namespace mz::ops {

namespace {

// The interface speaks German, so the shell's own dialog texts do too.
constexpr const char* kOpenTitle = "Öffnen";
constexpr const char* kOpenFolderTitle = "Ordner wählen";
constexpr const char* kSaveTitle = "Speichern";
constexpr const char* kOpenLabel = "_Öffnen";
constexpr const char* kChooseLabel = "_Wählen";
constexpr const char* kSaveLabel = "_Speichern";
constexpr const char* kCancelLabel = "_Abbrechen";
constexpr const char* kYesLabel = "_Ja";
constexpr const char* kNoLabel = "_Nein";
constexpr const char* kOkLabel = "_OK";

// An open file chooser and what to do with its answer. Main thread.
struct PendingChooser {
    // Holds the only reference this code keeps to the native dialog, so the dialog lives exactly
    // as long as this PendingChooser.
    platform::GRef<GtkFileChooserNative> native;
    std::function<void(GtkFileChooser*, bool accepted)> finish;
};

void on_chooser_response(GtkNativeDialog* dialog, gint response, gpointer data) {
    // Taking ownership here makes a second response impossible; the native dialog goes with it,
    // as GTK allows inside this handler.
    std::unique_ptr<PendingChooser> pending(static_cast<PendingChooser*>(data));
    // After this handler the PendingChooser is freed, so the handler is disconnected first;
    // otherwise a later response would reach a freed pointer.
    g_signal_handlers_disconnect_by_data(dialog, data);
    // Only GTK_RESPONSE_ACCEPT counts as accepted; cancel, closing the window or any other
    // response gives false.
    pending->finish(GTK_FILE_CHOOSER(dialog), response == GTK_RESPONSE_ACCEPT);
}

void show_chooser(platform::GRef<GtkFileChooserNative> native,
                  std::function<void(GtkFileChooser*, bool)> finish) {
    GtkNativeDialog* dialog = GTK_NATIVE_DIALOG(native.get());
    // Modal toward the parent only, so the rest of the program keeps running while the chooser is
    // open.
    gtk_native_dialog_set_modal(dialog, TRUE);
    auto pending = std::make_unique<PendingChooser>(
        PendingChooser{.native = std::move(native), .finish = std::move(finish)});
    // The released pointer is the one owner of the PendingChooser from here on, and only
    // on_chooser_response takes it back.
    g_signal_connect(dialog, "response", G_CALLBACK(on_chooser_response), pending.release());
    gtk_native_dialog_show(dialog);
}

platform::GRef<GtkFileChooserNative> make_chooser(GtkWindow* parent, const std::string& title,
                                                  const char* fallback_title,
                                                  GtkFileChooserAction action,
                                                  const char* accept_label) {
    // adopt takes over the reference returned by gtk_file_chooser_native_new; an empty title
    // selects the fallback title.
    return platform::GRef<GtkFileChooserNative>::adopt(
        gtk_file_chooser_native_new(title.empty() ? fallback_title : title.c_str(), parent, action,
                                    accept_label, kCancelLabel));
}

void add_filters(GtkFileChooser* chooser, const std::vector<bridge::FileFilter>& filters) {
    for (const bridge::FileFilter& f : filters) {
        GtkFileFilter* filter = gtk_file_filter_new();
        gtk_file_filter_set_name(filter, f.name.c_str());
        for (const std::string& extension : f.extensions)
            gtk_file_filter_add_pattern(filter, extension_pattern(extension).c_str());
        gtk_file_chooser_add_filter(chooser, filter);  // sinks the floating reference
    }
}

StartPlace start_place(const std::string& path) {
    std::error_code ignored;
    // An error from is_directory is ignored and counts as not a folder, so a missing path is split
    // as a file path.
    StartPlace place = split_default_path(path, std::filesystem::is_directory(path, ignored));
    // The chooser wants a full path; a relative one means the working folder, as in a shell.
    if (place.folder)
        place.folder = std::filesystem::absolute(*place.folder, ignored).lexically_normal();
    return place;
}

std::vector<std::string> take_filenames(GtkFileChooser* chooser) {
    std::vector<std::string> paths;
    GSList* list = gtk_file_chooser_get_filenames(chooser);
    for (GSList* item = list; item; item = item->next) {
        // Each list entry is a newly allocated string; adopting it frees it at the end of its
        // iteration, while g_slist_free below frees only the list nodes.
        const auto path = platform::GCharsRef::adopt(static_cast<gchar*>(item->data));
        paths.emplace_back(path.get());
    }
    g_slist_free(list);
    return paths;
}

// An open question and its one answer. Main thread.
class PendingQuestion {
  public:
    explicit PendingQuestion(std::function<void(bool)> done) : done_(std::move(done)) {}
    PendingQuestion(const PendingQuestion&) = delete;
    PendingQuestion& operator=(const PendingQuestion&) = delete;
    // A question destroyed unanswered, for example with its window, still answers.
    ~PendingQuestion() { answer(false); }

    void answer(bool yes) {
        if (!done_) return;
        // done_ is cleared before the call, so a second answer, including the destructor's, does
        // nothing.
        auto done = std::exchange(done_, nullptr);
        done(yes);
    }

  private:
    std::function<void(bool)> done_;
};

// The object-data key under which each question dialog carries its PendingQuestion.
constexpr const char* kQuestionKey = "mz-ops-question";

void on_question_response(GtkDialog* dialog, gint response, gpointer) {
    auto* pending =
        static_cast<PendingQuestion*>(g_object_get_data(G_OBJECT(dialog), kQuestionKey));
    // YES answers a YesNo question and OK an OkCancel one; No, Cancel, or closing the dialog
    // yields false.
    pending->answer(response == GTK_RESPONSE_YES || response == GTK_RESPONSE_OK);
    // Destroying the dialog frees its data through delete_question; that destructor finds done_
    // already cleared and does not answer a second time.
    gtk_widget_destroy(GTK_WIDGET(dialog));
}

void delete_question(gpointer data) {
    // Deletion at scope end runs the destructor, which answers false if no response came, for
    // example when the parent window was destroyed.
    const std::unique_ptr<PendingQuestion> owned(static_cast<PendingQuestion*>(data));
}

}  // namespace

void open_dialog(GtkWindow* parent, bridge::OpenDialog options,
                 std::function<void(std::optional<std::vector<std::string>>)> done) {
    // A directory request uses the select-folder action with its own title and accept label;
    // otherwise a plain open chooser is made.
    auto native = options.directory
                      ? make_chooser(parent, options.title.value_or(""), kOpenFolderTitle,
                                     GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, kChooseLabel)
                      : make_chooser(parent, options.title.value_or(""), kOpenTitle,
                                     GTK_FILE_CHOOSER_ACTION_OPEN, kOpenLabel);
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(native.get());
    // Local only, so gtk_file_chooser_get_filenames returns local paths.
    gtk_file_chooser_set_local_only(chooser, TRUE);
    gtk_file_chooser_set_select_multiple(chooser, options.multiple);
    // Folders carry no extension, so filters would only hide the folders to choose from.
    if (!options.directory) add_filters(chooser, options.filters);
    if (options.default_path) {
        const StartPlace place = start_place(*options.default_path);
        if (place.folder) gtk_file_chooser_set_current_folder(chooser, place.folder->c_str());
        // A bare name with no folder, such as "a.txt", preselects nothing here, because the
        // selection is built from the folder joined with the name.
        if (place.folder && place.name) {
            const auto file = std::filesystem::path(*place.folder) / *place.name;
            gtk_file_chooser_select_filename(chooser, file.c_str());
        }
    }
    show_chooser(std::move(native),
                 [done = std::move(done)](GtkFileChooser* chooser, bool accepted) {
                     std::vector<std::string> paths;
                     if (accepted) paths = take_filenames(chooser);
                     // Cancelling and accepting with no files both reach done as nullopt.
                     if (paths.empty()) return done(std::nullopt);
                     done(std::move(paths));
                 });
}

void save_dialog(GtkWindow* parent, bridge::SaveDialog options,
                 std::function<void(std::optional<std::string>)> done) {
    auto native = make_chooser(parent, options.title.value_or(""), kSaveTitle,
                               GTK_FILE_CHOOSER_ACTION_SAVE, kSaveLabel);
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(native.get());
    gtk_file_chooser_set_local_only(chooser, TRUE);
    // GTK asks before the user overwrites an existing file, so done receives a path only after
    // that confirmation.
    gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    add_filters(chooser, options.filters);
    if (options.default_path) {
        const StartPlace place = start_place(*options.default_path);
        if (place.folder) gtk_file_chooser_set_current_folder(chooser, place.folder->c_str());
        // For saving, the name is suggested even without a folder, and the chooser starts in its
        // own default folder.
        if (place.name) gtk_file_chooser_set_current_name(chooser, place.name->c_str());
    }
    show_chooser(
        std::move(native), [done = std::move(done)](GtkFileChooser* chooser, bool accepted) {
            if (!accepted) return done(std::nullopt);
            const auto path = platform::GCharsRef::adopt(gtk_file_chooser_get_filename(chooser));
            // A chooser that returns no filename is reported like a cancel.
            if (!path) return done(std::nullopt);
            done(std::string(path.get()));
        });
}

void ask(GtkWindow* parent, std::string title, std::string message, AskButtons buttons,
         std::function<void(bool)> done) {
    GtkWidget* dialog = gtk_message_dialog_new(
        parent, static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
        GTK_MESSAGE_QUESTION, GTK_BUTTONS_NONE, "%s", message.c_str());
    // A std::string copy of the product name supplies the c_str used below when the page gives no
    // title.
    const std::string fallback_title(config::kConfig.package.product_name);
    gtk_window_set_title(GTK_WINDOW(dialog),
                         title.empty() ? fallback_title.c_str() : title.c_str());
    const bool yes_no = buttons == AskButtons::YesNo;
    const gint yes = yes_no ? GTK_RESPONSE_YES : GTK_RESPONSE_OK;
    // Each button set pairs its labels with its own response codes: No/Yes for YesNo, Cancel/OK
    // for OkCancel, with the confirming button added last.
    gtk_dialog_add_buttons(GTK_DIALOG(dialog), yes_no ? kNoLabel : kCancelLabel,
                           yes_no ? GTK_RESPONSE_NO : GTK_RESPONSE_CANCEL,
                           yes_no ? kYesLabel : kOkLabel, yes, nullptr);
    // Like the page's own confirm(): Enter confirms.
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), yes);
    // DESTROY_WITH_PARENT together with this destroy notify means that closing the parent still
    // frees the question and answers false.
    g_object_set_data_full(G_OBJECT(dialog), kQuestionKey,
                           std::make_unique<PendingQuestion>(std::move(done)).release(),
                           delete_question);
    // The handler gets no user data and finds the PendingQuestion through kQuestionKey.
    g_signal_connect(dialog, "response", G_CALLBACK(on_question_response), nullptr);
    gtk_widget_show(dialog);
}

}  // namespace mz::ops
