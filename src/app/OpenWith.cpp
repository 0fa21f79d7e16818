#include "OpenWith.h"

#include "OpenGuard.h"

// GLib's headers use names that Qt defines as macros: this file includes no
// Qt header.
#include <gio/gio.h>

#include <memory>

// Every GLib call of the application chooser lives in this file.
namespace korvanel::OpenWith {

namespace {

struct GObjectRelease {
    void operator()(void* object) const { g_object_unref(object); }
};
template <typename T> using Owned = std::unique_ptr<T, GObjectRelease>;

struct ListRelease {
    void operator()(GList* list) const { g_list_free_full(list, g_object_unref); }
};

struct TextRelease {
    void operator()(char* text) const { g_free(text); }
};
using Text = std::unique_ptr<char, TextRelease>;

std::string text(const char* value) {
    return value != nullptr ? std::string(value) : std::string();
}

// The file's type as the desktop tells it, by name and by content.
std::string contentType(const std::filesystem::path& file) {
    Owned<GFile> handle(g_file_new_for_path(file.c_str()));
    Owned<GFileInfo> info(g_file_query_info(handle.get(), G_FILE_ATTRIBUTE_STANDARD_CONTENT_TYPE,
                                            G_FILE_QUERY_INFO_NONE, nullptr, nullptr));
    if (!info) {
        return {};
    }
    return text(g_file_info_get_content_type(info.get()));
}

Application describe(GAppInfo* app) {
    Application described{text(g_app_info_get_id(app)), text(g_app_info_get_display_name(app)), {}};
    if (GIcon* icon = g_app_info_get_icon(app)) {
        described.icon = text(Text(g_icon_to_string(icon)).get());
    }
    return described;
}

// Calls `visit` with each application for the file, the default first, each
// once; stops when `visit` returns true.
template <typename Visit> void eachApplication(const std::filesystem::path& file, Visit visit) {
    if (OpenGuard::refusal(file)) {
        return;
    }
    const std::string type = contentType(file);
    if (type.empty()) {
        return;
    }
    Owned<GAppInfo> preferred(g_app_info_get_default_for_type(type.c_str(), FALSE));
    if (preferred && visit(preferred.get())) {
        return;
    }
    std::unique_ptr<GList, ListRelease> all(g_app_info_get_all_for_type(type.c_str()));
    for (GList* node = all.get(); node != nullptr; node = node->next) {
        auto* app = static_cast<GAppInfo*>(node->data);
        if (preferred && g_app_info_equal(app, preferred.get())) {
            continue;
        }
        if (visit(app)) {
            return;
        }
    }
}

bool start(GAppInfo* app, const std::filesystem::path& file) {
    Owned<GFile> handle(g_file_new_for_path(file.c_str()));
    GList files{handle.get(), nullptr, nullptr};
    return g_app_info_launch(app, &files, nullptr, nullptr) != FALSE;
}

} // namespace

std::vector<Application> applicationsFor(const std::filesystem::path& file) {
    std::vector<Application> found;
    eachApplication(file, [&](GAppInfo* app) {
        // An entry hidden from menus (NoDisplay) is still a handler for the
        // type, and may be chosen.
        if (g_app_info_get_id(app) != nullptr) {
            found.push_back(describe(app));
        }
        return false;
    });
    return found;
}

bool launch(const std::string& id, const std::filesystem::path& file) {
    bool launched = false;
    eachApplication(file, [&](GAppInfo* app) {
        if (text(g_app_info_get_id(app)) != id) {
            return false;
        }
        launched = start(app, file);
        return true;
    });
    return launched;
}

bool launchDefault(const std::filesystem::path& file) {
    bool launched = false;
    eachApplication(file, [&](GAppInfo* app) {
        launched = start(app, file);
        return true;
    });
    return launched;
}

} // namespace korvanel::OpenWith
