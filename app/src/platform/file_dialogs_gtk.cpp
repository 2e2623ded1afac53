#include "platform/file_dialogs_gtk.h"

#include <gtk/gtk.h>

#include <cctype>
#include <future>
#include <memory>
#include <string>

namespace corvid::platform {
namespace {

std::string upper(std::string text) {
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

struct DialogJob {
    GtkFileChooserAction action;
    std::string file_name;  // save only
    FileFilter filter;
    std::promise<DialogChoice> outcome;
    GtkFileChooserNative* dialog = nullptr;
};

DialogChoice read_choice(GtkFileChooserNative* dialog, gint response) {
    if (response != GTK_RESPONSE_ACCEPT) return std::optional<std::filesystem::path>();
    gchar* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog));
    if (name == nullptr) return make_error(not_local_path_text);
    std::filesystem::path path(name);
    g_free(name);
    return std::optional<std::filesystem::path>(std::move(path));
}

GtkFileChooserNative* build_dialog(const DialogJob& job) {
    GtkFileChooserNative* dialog = gtk_file_chooser_native_new(nullptr, nullptr, job.action, nullptr, nullptr);
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, job.filter.name.c_str());
    for (const auto& ext : job.filter.extensions) {
        // GTK 3 matches patterns case-sensitively.
        gtk_file_filter_add_pattern(filter, ("*." + ext).c_str());
        if (upper(ext) != ext) gtk_file_filter_add_pattern(filter, ("*." + upper(ext)).c_str());
    }
    gtk_file_chooser_add_filter(chooser, filter);  // takes the floating reference
    gtk_file_chooser_set_select_multiple(chooser, FALSE);
    if (job.action == GTK_FILE_CHOOSER_ACTION_SAVE) {
        gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
        gtk_file_chooser_set_current_name(chooser, job.file_name.c_str());
    }
    return dialog;
}

void on_response(GtkNativeDialog* native, gint response, gpointer data) {
    std::unique_ptr<DialogJob> job(static_cast<DialogJob*>(data));
    job->outcome.set_value(read_choice(GTK_FILE_CHOOSER_NATIVE(native), response));
    g_object_unref(native);
}

// Runs on the UI thread; owns the job from here on.
gboolean show_dialog(gpointer data) {
    auto* job = static_cast<DialogJob*>(data);
    job->dialog = build_dialog(*job);
    g_signal_connect(job->dialog, "response", G_CALLBACK(on_response), job);
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(job->dialog), TRUE);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(job->dialog));
    return G_SOURCE_REMOVE;
}

DialogChoice run(GtkFileChooserAction action, std::string file_name, const FileFilter& filter) {
    auto job = std::make_unique<DialogJob>();
    job->action = action;
    job->file_name = std::move(file_name);
    job->filter = filter;
    std::future<DialogChoice> outcome = job->outcome.get_future();

    if (g_main_context_is_owner(g_main_context_default())) {
        // Already on the UI thread: waiting for a signal would block the loop
        // that delivers it, so the dialog runs its own loop.
        GtkFileChooserNative* dialog = build_dialog(*job);
        gint response = gtk_native_dialog_run(GTK_NATIVE_DIALOG(dialog));
        DialogChoice choice = read_choice(dialog, response);
        g_object_unref(dialog);
        return choice;
    }

    g_main_context_invoke(nullptr, show_dialog, job.release());
    try {
        return outcome.get();
    } catch (const std::future_error&) {
        return make_error(dialog_error_text);
    }
}

class GtkFileDialogs final : public FileDialogs {
public:
    DialogChoice open_file(const FileFilter& filter) override {
        return run(GTK_FILE_CHOOSER_ACTION_OPEN, {}, filter);
    }
    DialogChoice save_file(const std::string& file_name, const FileFilter& filter) override {
        return run(GTK_FILE_CHOOSER_ACTION_SAVE, file_name, filter);
    }
};

}  // namespace

std::unique_ptr<FileDialogs> make_gtk_file_dialogs() { return std::make_unique<GtkFileDialogs>(); }

}  // namespace corvid::platform
