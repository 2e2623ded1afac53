/*
 * Implements the commands' FileDialogs and the GTK file chooser shared with the page's dialogs. A
 * call from any thread packs its request into a DialogJob and hands it to the default main context
 * with g_main_context_invoke. show_job then runs on the UI thread, picks the starting folder for
 * saves, and shows the chooser. When the user answers, the chooser's callback reads the chosen
 * path, records the folder of an accepted save in the SaveMemory shared by that dialogs object,
 * and calls the answer, all on the UI thread.
 */
#include "platform/file_dialogs_gtk.h"

#include <gtk/gtk.h>

#include <cctype>
#include <memory>
#include <string>

#include "platform/downloads.h"
#include "platform/file_chooser_gtk.h"

namespace corvid::platform {
namespace {

// Used to add an upper-case twin of each extension pattern.
std::string upper(std::string text) {
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

using ChooserDone = std::function<void(gint, GtkFileChooser*)>;

void on_response(GtkNativeDialog* native, gint response, gpointer data) {
    // Takes back ownership of the callback allocated in show_file_chooser, so it is freed right
    // after its call. The dialog's own reference is dropped last.
    std::unique_ptr<ChooserDone> done(static_cast<ChooserDone*>(data));
    (*done)(response, GTK_FILE_CHOOSER(native));
    g_object_unref(native);
}

DialogChoice read_choice(gint response, GtkFileChooser* chooser) {
    // Any response other than accept, such as cancel or closing the dialog, is "no choice" rather
    // than an error.
    if (response != GTK_RESPONSE_ACCEPT) return std::optional<std::filesystem::path>();
    gchar* name = gtk_file_chooser_get_filename(chooser);
    // A choice without a local file name comes back as null, which becomes the not-local-path
    // error.
    if (name == nullptr) return make_error(not_local_path_text);
    std::filesystem::path path(name);
    g_free(name);
    return std::optional<std::filesystem::path>(std::move(path));
}

// Where this run's saves went last; read and written on the UI thread only.
struct SaveMemory {
    std::optional<std::filesystem::path> last_folder;
};

struct DialogJob {
    FileChooserRequest request;
    DialogAnswer done;
    std::shared_ptr<SaveMemory> saves;  // save dialogs only
};

// Runs on the UI thread; owns the job from here on.
gboolean show_job(gpointer data) {
    // The unique_ptr frees the job when this returns. The answer and the save memory have been
    // moved into the chooser's callback before that.
    std::unique_ptr<DialogJob> job(static_cast<DialogJob*>(data));
    // Left to itself the chooser opens in the working directory, which is
    // wherever the program was started from.
    if (job->saves)
        job->request.folder =
            save_dialog_folder(job->saves->last_folder, user_downloads_folder(), g_get_home_dir()).string();
    show_file_chooser(job->request, [done = std::move(job->done), saves = std::move(job->saves)](
                                        gint response, GtkFileChooser* chooser) {
        DialogChoice choice = read_choice(response, chooser);
        // Only an accepted save with a path updates the memory. Cancels and errors keep the
        // previous folder.
        if (saves && choice && *choice) saves->last_folder = (*choice)->parent_path();
        done(std::move(choice));
    });
    // G_SOURCE_REMOVE makes the job run once.
    return G_SOURCE_REMOVE;
}

// The dialog goes to the UI thread; the answer comes from there.
void run(GtkFileChooserAction action, std::string file_name, const FileFilter& filter, DialogAnswer done,
         std::shared_ptr<SaveMemory> saves = nullptr) {
    auto job = std::make_unique<DialogJob>();
    job->request.action = action;
    job->request.file_name = std::move(file_name);
    job->request.filter = filter;
    job->done = std::move(done);
    job->saves = std::move(saves);
    // release hands ownership to show_job, which takes it back on the UI thread.
    g_main_context_invoke(nullptr, show_job, job.release());
}

class GtkFileDialogs final : public FileDialogs {
public:
    void open_file(const FileFilter& filter, DialogAnswer done) override {
        run(GTK_FILE_CHOOSER_ACTION_OPEN, {}, filter, std::move(done));
    }
    void save_file(const std::string& file_name, const FileFilter& filter, DialogAnswer done) override {
        run(GTK_FILE_CHOOSER_ACTION_SAVE, file_name, filter, std::move(done), saves_);
    }

private:
    // Each dialogs object has one memory, held by shared_ptr so that jobs still in flight keep it
    // alive.
    std::shared_ptr<SaveMemory> saves_ = std::make_shared<SaveMemory>();
};

}  // namespace

std::filesystem::path user_downloads_folder() {
    const char* special = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
    // A null special folder (none configured) falls back to "Downloads" in the home folder.
    return downloads_folder(special ? std::optional<std::filesystem::path>(special) : std::nullopt, g_get_home_dir());
}

void show_file_chooser(const FileChooserRequest& request, ChooserDone done) {
    GtkFileChooserNative* dialog = gtk_file_chooser_native_new(request.title.empty() ? nullptr : request.title.c_str(),
                                                               request.parent, request.action, nullptr, nullptr);
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
    if (request.filter) {
        GtkFileFilter* filter = gtk_file_filter_new();
        gtk_file_filter_set_name(filter, request.filter->name.c_str());
        for (const auto& ext : request.filter->extensions) {
            // GTK 3 matches patterns case-sensitively.
            gtk_file_filter_add_pattern(filter, ("*." + ext).c_str());
            // "csv" gives both "*.csv" and "*.CSV". Mixed-case names such as "Csv" match neither.
            if (upper(ext) != ext) gtk_file_filter_add_pattern(filter, ("*." + upper(ext)).c_str());
        }
        gtk_file_chooser_add_filter(chooser, filter);  // takes the floating reference
    }
    gtk_file_chooser_set_select_multiple(chooser, request.multiple ? TRUE : FALSE);
    // An empty folder leaves the choice to GTK.
    if (!request.folder.empty()) gtk_file_chooser_set_current_folder(chooser, request.folder.c_str());
    if (request.action == GTK_FILE_CHOOSER_ACTION_SAVE) {
        // For saves, GTK asks before replacing an existing file, and the proposed name fills the
        // name field.
        gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
        gtk_file_chooser_set_current_name(chooser, request.file_name.c_str());
    }
    // The callback is copied to the heap here and freed in on_response after its one call.
    g_signal_connect(dialog, "response", G_CALLBACK(on_response), new ChooserDone(std::move(done)));
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

std::unique_ptr<FileDialogs> make_gtk_file_dialogs() { return std::make_unique<GtkFileDialogs>(); }

}  // namespace corvid::platform
