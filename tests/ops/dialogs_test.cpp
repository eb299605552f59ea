/*
 * Drives the file choosers and questions of the dialogs module on a real GTK main loop. Each test
 * opens a dialog over a shown top-level window, finds it among the top-level windows, checks its
 * title, action, filters or buttons, then answers it by picking files, pressing a response or
 * closing it. Counting the callback's calls shows that each dialog answers once, only after the
 * main loop has turned, and that leaving it without a choice answers nothing. The helpers wait
 * with run_until because the chooser loads folders and applies selections in later turns of the
 * loop.
 */
#include "ops/dialogs.hpp"

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "platform/gobject.hpp"
#include "support/files.hpp"
#include "support/main_loop.hpp"

namespace mz::ops {
namespace {

namespace fs = std::filesystem;
using mz::testing::run_until;
using mz::testing::toplevels;

using Paths = std::optional<std::vector<std::string>>;

class Dialogs : public ::testing::Test {
  protected:
    void SetUp() override {
        // The portal would show its dialog in another process, out of the test's reach; the
        // chooser's remembered settings stay in memory.
        unsetenv("GTK_USE_PORTAL");
        setenv("GSETTINGS_BACKEND", "memory", 1);
        // gtk_init_check answers false when no display can be opened, so each test stops here
        // instead of failing inside GTK.
        ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
        window_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
        gtk_window_set_default_size(window_, 800, 600);
        // The dialogs are made transient for this window, so the tests wait until it is mapped
        // before opening any.
        gtk_widget_show(GTK_WIDGET(window_));
        ASSERT_TRUE(run_until([this] { return gtk_widget_get_mapped(GTK_WIDGET(window_)); }));

        // Canonical resolves any symbolic links in the temporary path, so the paths the chooser
        // reports compare equal to paths built from dir_.
        dir_ = fs::canonical(temp_.path());
        // Two files with different extensions serve the filters and the multiple pick; the
        // subfolder serves the folder pick.
        for (const char* name : {"a.pem", "b.txt"}) std::ofstream(dir_ / name) << name;
        fs::create_directory(dir_ / "sub");
    }
    void TearDown() override {
        // window_ is null when a test has already destroyed the window itself.
        if (window_) gtk_widget_destroy(GTK_WIDGET(window_));
    }

    // The file chooser that the call under test has opened.
    GtkFileChooser* chooser() {
        std::vector<GtkWindow*> found;
        // The result of run_until is not asserted: a dialog that never appears is reported by the
        // count check below, which also fails if more than one chooser is open.
        run_until([&] {
            found = toplevels([](GtkWindow* w) { return GTK_IS_FILE_CHOOSER_DIALOG(w); });
            return !found.empty();
        });
        EXPECT_EQ(found.size(), 1u);
        if (found.empty()) return nullptr;
        // Every chooser must be modal and transient for the test's window, checked here once for
        // all tests.
        EXPECT_EQ(gtk_window_get_transient_for(found.front()), window_);
        EXPECT_TRUE(gtk_window_get_modal(found.front()));
        return GTK_FILE_CHOOSER(found.front());
    }

    GtkMessageDialog* question() {
        std::vector<GtkWindow*> found;
        run_until([&] {
            // The same search for a message dialog; the question tests check its parent and
            // modality themselves.
            found = toplevels([](GtkWindow* w) { return GTK_IS_MESSAGE_DIALOG(w); });
            return !found.empty();
        });
        EXPECT_EQ(found.size(), 1u);
        return found.empty() ? nullptr : GTK_MESSAGE_DIALOG(found.front());
    }

    static std::string filename(GtkFileChooser* chooser) {
        // Answers an empty string when the chooser has no file selected, since
        // gtk_file_chooser_get_filename then gives null.
        const auto name = platform::GCharsRef::adopt(gtk_file_chooser_get_filename(chooser));
        return name ? name.get() : "";
    }

    static std::vector<std::string> filter_names(GtkFileChooser* chooser) {
        std::vector<std::string> names;
        GSList* filters = gtk_file_chooser_list_filters(chooser);
        for (GSList* f = filters; f; f = f->next)
            names.emplace_back(gtk_file_filter_get_name(GTK_FILE_FILTER(f->data)));
        // The caller owns the list but not the filters in it, so only the list cells are freed.
        g_slist_free(filters);
        return names;
    }

    static bool admits(GtkFileChooser* chooser, std::size_t index, const char* name) {
        GSList* filters = gtk_file_chooser_list_filters(chooser);
        auto* filter = GTK_FILE_FILTER(g_slist_nth_data(filters, static_cast<guint>(index)));
        // The filter pointer stays usable after the list is freed, since the chooser still holds
        // the filter.
        g_slist_free(filters);
        GtkFileFilterInfo info{};
        // Only the display name is offered, so each filter judges by the name alone, as for
        // "PRAXIS.CRT".
        info.contains = static_cast<GtkFileFilterFlags>(GTK_FILE_FILTER_DISPLAY_NAME);
        info.display_name = name;
        return gtk_file_filter_filter(filter, &info);
    }

    static std::vector<std::string> selected(GtkFileChooser* chooser) {
        std::vector<std::string> paths;
        GSList* list = gtk_file_chooser_get_filenames(chooser);
        for (GSList* item = list; item; item = item->next)
            paths.emplace_back(static_cast<const char*>(item->data));
        // The caller owns both the list and each path string in it, hence g_slist_free_full with
        // g_free.
        g_slist_free_full(list, g_free);
        return paths;
    }

    // Picks `path` in the chooser, then presses the accept button.
    static void pick(GtkFileChooser* chooser, const fs::path& path) {
        gtk_file_chooser_select_filename(chooser, path.c_str());
        // A folder chooser reports its current folder until the pick has arrived.
        ASSERT_TRUE(run_until([&] {
            // Compares the whole selection, so a chooser still reporting another path keeps the
            // loop waiting.
            return selected(chooser) == std::vector<std::string>{path.string()};
        })) << path;
        // Accepting only once the selection shows the path makes the answer carry the picked path,
        // not the folder shown.
        gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_ACCEPT);
    }

    // Picks several files the way Ctrl+clicks do, in the chooser's file list (GTK's own
    // select_filename replaces the selection), then presses the accept button.
    static void pick_rows(GtkFileChooser* chooser, const std::vector<fs::path>& paths) {
        std::vector<GtkTreeView*> views;
        // The chooser's file list is an internal widget, so every tree view under the dialog is
        // collected and searched.
        find_views(GTK_WIDGET(chooser), views);
        const auto select = [&] {
            std::size_t found = 0;
            for (GtkTreeView* view : views) {
                GtkTreeModel* model = gtk_tree_view_get_model(view);
                // Views are told apart by their model: only one with a GFile column lists files,
                // and the others are skipped.
                const int column = file_column(model);
                if (column < 0) continue;
                GtkTreeIter row;
                for (bool more = gtk_tree_model_get_iter_first(model, &row); more;
                     more = gtk_tree_model_iter_next(model, &row)) {
                    GFile* file = nullptr;
                    // gtk_tree_model_get hands out a new reference for an object column, which
                    // held releases at the end of the pass.
                    gtk_tree_model_get(model, &row, column, &file, -1);
                    if (!file) continue;
                    const auto held = platform::GRef<GFile>::adopt(file);
                    const auto path = platform::GCharsRef::adopt(g_file_get_path(file));
                    // Rows are matched by full path, so only the wanted files are added to the
                    // selection, and other rows stay as they are.
                    if (path && std::ranges::find(paths, fs::path(path.get())) != paths.end()) {
                        gtk_tree_selection_select_iter(gtk_tree_view_get_selection(view), &row);
                        ++found;
                    }
                }
            }
            // A pass succeeds only when every wanted path has a row; run_until retries passes
            // until the folder has loaded that far.
            return found == paths.size();
        };
        // The list fills while the folder loads.
        ASSERT_TRUE(run_until(select));
        // The chooser must report the whole selection before accepting, or the answer would lack
        // some of the files.
        ASSERT_EQ(selected(chooser).size(), paths.size());
        gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_ACCEPT);
    }

    static void find_views(GtkWidget* widget, std::vector<GtkTreeView*>& views) {
        // Recurses depth first; gtk_container_forall also visits internal children, which hold the
        // chooser's views.
        if (GTK_IS_TREE_VIEW(widget)) views.push_back(GTK_TREE_VIEW(widget));
        if (!GTK_IS_CONTAINER(widget)) return;
        gtk_container_forall(
            GTK_CONTAINER(widget),
            [](GtkWidget* child, gpointer data) {
                find_views(child, *static_cast<std::vector<GtkTreeView*>*>(data));
            },
            &views);
    }

    static int file_column(GtkTreeModel* model) {
        // Answers -1 for a view without a model or a model without a GFile column.
        if (!model) return -1;
        for (int i = 0, n = gtk_tree_model_get_n_columns(model); i < n; ++i)
            if (g_type_is_a(gtk_tree_model_get_column_type(model, i), G_TYPE_FILE)) return i;
        return -1;
    }

    GtkWindow* window_ = nullptr;
    mz::testing::TempDir temp_{"mz-ops-dialogs"};
    fs::path dir_;
};

TEST_F(Dialogs, OpenDialogAnswersThePickedFileWhileTheWindowKeepsRunning) {
    int calls = 0;
    Paths result;
    open_dialog(window_,
                {.title = "Zertifikat wählen",
                 .filters = {{"Zertifikate", {"pem", "crt"}}, {"Alle Dateien", {"*"}}},
                 .default_path = dir_.string()},
                [&](Paths paths) {
                    ++calls;
                    result = std::move(paths);
                });
    // The callback is never called from within open_dialog itself: the answer comes later, from
    // the main loop.
    EXPECT_EQ(calls, 0);
    GtkFileChooser* dialog = chooser();
    ASSERT_NE(dialog, nullptr);
    EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(dialog)), "Zertifikat wählen");
    EXPECT_EQ(gtk_file_chooser_get_action(dialog), GTK_FILE_CHOOSER_ACTION_OPEN);
    EXPECT_FALSE(gtk_file_chooser_get_select_multiple(dialog));
    EXPECT_EQ(filter_names(dialog), (std::vector<std::string>{"Zertifikate", "Alle Dateien"}));
    // The first filter admits both listed extensions in any letter case; the second, built from
    // "*", admits any name.
    EXPECT_TRUE(admits(dialog, 0, "praxis.pem"));
    EXPECT_TRUE(admits(dialog, 0, "PRAXIS.CRT"));
    EXPECT_FALSE(admits(dialog, 0, "praxis.txt"));
    EXPECT_TRUE(admits(dialog, 1, "praxis.txt"));

    // The main loop goes on while the dialog is open: work queued now runs before any answer.
    bool ran = false;
    g_idle_add(
        [](gpointer flag) {
            *static_cast<bool*>(flag) = true;
            return G_SOURCE_REMOVE;
        },
        &ran);
    // The idle work runs while the chooser waits for a choice, and the callback has still not been
    // called.
    ASSERT_TRUE(run_until([&] { return ran; }));
    EXPECT_EQ(calls, 0);

    pick(dialog, dir_ / "a.pem");
    ASSERT_TRUE(run_until([&] { return calls > 0; }));
    // Turning the loop further after the first answer would let a second answer arrive before the
    // count is checked.
    mz::testing::drain_events();
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(result, (std::vector<std::string>{(dir_ / "a.pem").string()}));
    // Once it has answered, the chooser is gone from the top-level windows.
    EXPECT_TRUE(toplevels([](GtkWindow* w) { return GTK_IS_FILE_CHOOSER_DIALOG(w); }).empty());
}

TEST_F(Dialogs, OpenDialogPicksSeveralFilesOrAFolder) {
    Paths several;
    bool several_done = false;
    open_dialog(window_,
                {.title = "", .filters = {}, .multiple = true, .default_path = dir_.string()},
                [&](Paths paths) {
                    several = std::move(paths);
                    several_done = true;
                });
    GtkFileChooser* dialog = chooser();
    ASSERT_NE(dialog, nullptr);
    // An empty title falls back to the default title for opening.
    EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(dialog)), "Öffnen");
    EXPECT_TRUE(gtk_file_chooser_get_select_multiple(dialog));
    pick_rows(dialog, {dir_ / "a.pem", dir_ / "b.txt"});
    ASSERT_TRUE(run_until([&] { return several_done; }));
    ASSERT_TRUE(several.has_value());
    // Sorted, since the order in which the chooser reports selected rows is not relied on.
    std::ranges::sort(*several);
    EXPECT_EQ(several,
              (std::vector<std::string>{(dir_ / "a.pem").string(), (dir_ / "b.txt").string()}));

    Paths folder;
    bool folder_done = false;
    open_dialog(window_,
                {.title = "", .filters = {}, .directory = true, .default_path = dir_.string()},
                [&](Paths paths) {
                    folder = std::move(paths);
                    folder_done = true;
                });
    dialog = chooser();
    ASSERT_NE(dialog, nullptr);
    EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(dialog)), "Ordner wählen");
    // With directory set, the chooser picks folders and takes its own default title.
    EXPECT_EQ(gtk_file_chooser_get_action(dialog), GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER);
    pick(dialog, dir_ / "sub");
    ASSERT_TRUE(run_until([&] { return folder_done; }));
    EXPECT_EQ(folder, (std::vector<std::string>{(dir_ / "sub").string()}));
}

TEST_F(Dialogs, SaveDialogSuggestsTheNameAndAnswersThePath) {
    std::optional<std::string> result;
    int calls = 0;
    save_dialog(window_,
                {.title = "",
                 .filters = {{"PDF", {"pdf"}}},
                 .default_path = (dir_ / "bericht.pdf").string()},
                [&](std::optional<std::string> path) {
                    ++calls;
                    result = std::move(path);
                });
    GtkFileChooser* dialog = chooser();
    ASSERT_NE(dialog, nullptr);
    EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(dialog)), "Speichern");
    EXPECT_EQ(gtk_file_chooser_get_action(dialog), GTK_FILE_CHOOSER_ACTION_SAVE);
    // The save chooser asks before it replaces an existing file.
    EXPECT_TRUE(gtk_file_chooser_get_do_overwrite_confirmation(dialog));
    const auto name = platform::GCharsRef::adopt(gtk_file_chooser_get_current_name(dialog));
    EXPECT_STREQ(name.get(), "bericht.pdf");
    // The chooser sets its current folder in a later turn of the loop, so the test waits for it
    // before accepting.
    ASSERT_TRUE(run_until([&] {
        const auto folder = platform::GCharsRef::adopt(gtk_file_chooser_get_current_folder(dialog));
        return folder && dir_ == folder.get();
    }));
    // Accepting without changing anything answers the suggested folder and name joined.
    gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
    ASSERT_TRUE(run_until([&] { return calls > 0; }));
    mz::testing::drain_events();
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(result, (dir_ / "bericht.pdf").string());
}

TEST_F(Dialogs, SaveDialogTakesABareSuggestedName) {
    // A bare name sets only the suggested name; the folder is left to the chooser.
    save_dialog(window_, {.title = "Export", .filters = {}, .default_path = "export.csv"},
                [](std::optional<std::string>) {});
    GtkFileChooser* dialog = chooser();
    ASSERT_NE(dialog, nullptr);
    EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(dialog)), "Export");
    const auto name = platform::GCharsRef::adopt(gtk_file_chooser_get_current_name(dialog));
    EXPECT_STREQ(name.get(), "export.csv");
}

// The two ways of leaving a dialog without a choice, run as separate instances of each test.
enum class Leave { Cancel, Close };

class DialogsLeftWithoutChoice : public Dialogs, public ::testing::WithParamInterface<Leave> {
  protected:
    void leave(GtkFileChooser* dialog) {
        if (GetParam() == Leave::Cancel)
            gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
        else
            gtk_window_close(GTK_WINDOW(dialog));  // what the window manager's close button does
    }
};

TEST_P(DialogsLeftWithoutChoice, AnswerNothing) {
    int open_calls = 0;
    // Both results start non-empty, so an answer of nullopt shows the callback really reported
    // nothing.
    Paths opened = std::vector<std::string>{"unchanged"};
    open_dialog(window_, {.title = "", .filters = {}, .default_path = (dir_ / "a.pem").string()},
                [&](Paths paths) {
                    ++open_calls;
                    opened = std::move(paths);
                });
    GtkFileChooser* dialog = chooser();
    ASSERT_NE(dialog, nullptr);
    // A file as default path is preselected.
    ASSERT_TRUE(run_until([&] { return filename(dialog) == (dir_ / "a.pem").string(); }));
    // Leaving with a file preselected must still answer nothing, not the preselected file.
    leave(dialog);
    ASSERT_TRUE(run_until([&] { return open_calls > 0; }));
    EXPECT_EQ(opened, std::nullopt);

    int save_calls = 0;
    std::optional<std::string> saved = "unchanged";
    save_dialog(window_, {.title = "", .filters = {}, .default_path = "x.txt"},
                [&](std::optional<std::string> path) {
                    ++save_calls;
                    saved = std::move(path);
                });
    dialog = chooser();
    ASSERT_NE(dialog, nullptr);
    leave(dialog);
    ASSERT_TRUE(run_until([&] { return save_calls > 0; }));
    // Further loop turns give any second call of either callback the chance to show before the
    // counts are checked.
    mz::testing::drain_events();
    EXPECT_EQ(saved, std::nullopt);
    EXPECT_EQ(open_calls, 1);
    EXPECT_EQ(save_calls, 1);
}

INSTANTIATE_TEST_SUITE_P(Ways, DialogsLeftWithoutChoice,
                         ::testing::Values(Leave::Cancel, Leave::Close), [](const auto& info) {
                             // Names the two instances after the way of leaving.
                             return info.param == Leave::Cancel ? "Cancel" : "Close";
                         });

struct AskCase {
    const char* name;
    AskButtons buttons;
    std::optional<gint> response;  // nullopt: the question is closed without a choice
    // The answer the callback must report for this case.
    bool answer;
};

class Questions : public Dialogs, public ::testing::WithParamInterface<AskCase> {};

TEST_P(Questions, AnswerOnceWithTheChoice) {
    const AskCase& c = GetParam();
    int calls = 0;
    // Starts as the opposite of the expected answer, so the check sees the callback change it.
    bool answer = !c.answer;
    ask(window_, "Anonymisieren", "Daten dieses Patienten anonymisieren?", c.buttons,
        [&](bool yes) {
            ++calls;
            answer = yes;
        });
    EXPECT_EQ(calls, 0);
    GtkMessageDialog* dialog = question();
    ASSERT_NE(dialog, nullptr);
    EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(dialog)), "Anonymisieren");
    EXPECT_EQ(gtk_window_get_transient_for(GTK_WINDOW(dialog)), window_);
    EXPECT_TRUE(gtk_window_get_modal(GTK_WINDOW(dialog)));
    platform::GCharsRef text;
    {
        gchar* raw = nullptr;
        // g_object_get hands out a copy of the text, which text then owns and frees.
        g_object_get(dialog, "text", &raw, nullptr);
        text.reset(raw);
    }
    EXPECT_STREQ(text.get(), "Daten dieses Patienten anonymisieren?");
    const bool yes_no = c.buttons == AskButtons::YesNo;
    // The buttons are found by response id: Yes and No for YesNo, OK and Cancel for OkCancel, with
    // mnemonic labels.
    GtkWidget* confirm = gtk_dialog_get_widget_for_response(
        GTK_DIALOG(dialog), yes_no ? GTK_RESPONSE_YES : GTK_RESPONSE_OK);
    GtkWidget* decline = gtk_dialog_get_widget_for_response(
        GTK_DIALOG(dialog), yes_no ? GTK_RESPONSE_NO : GTK_RESPONSE_CANCEL);
    ASSERT_NE(confirm, nullptr);
    ASSERT_NE(decline, nullptr);
    EXPECT_STREQ(gtk_button_get_label(GTK_BUTTON(confirm)), yes_no ? "_Ja" : "_OK");
    EXPECT_STREQ(gtk_button_get_label(GTK_BUTTON(decline)), yes_no ? "_Nein" : "_Abbrechen");

    // Clicks the confirming button for a yes or OK response and the declining one otherwise;
    // without a response the window is closed as its close button would.
    if (c.response)
        gtk_button_clicked(GTK_BUTTON(
            *c.response == GTK_RESPONSE_YES || *c.response == GTK_RESPONSE_OK ? confirm : decline));
    else
        gtk_window_close(GTK_WINDOW(dialog));
    ASSERT_TRUE(run_until([&] { return calls > 0; }));
    // The further loop turns would reveal a second answer before the count is checked; the
    // question must also be gone afterwards.
    mz::testing::drain_events();
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(answer, c.answer);
    EXPECT_TRUE(toplevels([](GtkWindow* w) { return GTK_IS_MESSAGE_DIALOG(w); }).empty());
}

INSTANTIATE_TEST_SUITE_P(
    Choices, Questions,
    ::testing::Values(AskCase{"Yes", AskButtons::YesNo, GTK_RESPONSE_YES, true},
                      AskCase{"No", AskButtons::YesNo, GTK_RESPONSE_NO, false},
                      AskCase{"YesNoClosed", AskButtons::YesNo, std::nullopt, false},
                      AskCase{"Ok", AskButtons::OkCancel, GTK_RESPONSE_OK, true},
                      AskCase{"Cancel", AskButtons::OkCancel, GTK_RESPONSE_CANCEL, false},
                      AskCase{"OkCancelClosed", AskButtons::OkCancel, std::nullopt, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Dialogs, QuestionAnswersNoWhenItsWindowGoesAway) {
    int calls = 0;
    bool answer = true;
    ask(window_, "", "Weiter?", AskButtons::OkCancel, [&](bool yes) {
        ++calls;
        answer = yes;
    });
    GtkMessageDialog* dialog = question();
    ASSERT_NE(dialog, nullptr);
    // An empty title falls back to a fixed default title.
    EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(dialog)), "Medlune Zadovi");
    // std::exchange clears window_ so TearDown does not destroy it again; destroying the parent
    // with the question open must still answer once, with no.
    gtk_widget_destroy(GTK_WIDGET(std::exchange(window_, nullptr)));
    ASSERT_TRUE(run_until([&] { return calls > 0; }));
    mz::testing::drain_events();
    EXPECT_EQ(calls, 1);
    EXPECT_FALSE(answer);
}

}  // namespace
}  // namespace mz::ops
