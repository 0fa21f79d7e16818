#pragma once

#include "Desktop.h"

#include <cstddef>
#include <deque>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace korvanel::test {

// The desktop in memory: records every call in order and answers the modal
// ones from queues the test fills. An alert with no queued answer counts as
// closed without a choice; a save dialog with none as cancelled.
class FakeDesktop : public Desktop {
  public:
    struct Notification {
        std::string title;
        std::string body;
        bool operator==(const Notification&) const = default;
    };

    // Every call by name, in order ("showStatusItem", "setMenu", "notify", …).
    std::vector<std::string> calls;
    std::vector<MenuModel> menus;
    std::vector<Notification> notifications;
    std::vector<Alert> alerts;
    std::deque<std::optional<std::size_t>> alertAnswers;
    std::vector<std::string> saveProposals;
    std::deque<std::optional<std::filesystem::path>> saveAnswers;
    std::vector<std::filesystem::path> opened;
    std::vector<std::filesystem::path> revealed;
    // The applications offered for every file that is not refused.
    std::vector<OpenWith::Application> applications;
    // Each "Open with" start: the application's id and the file.
    std::vector<std::pair<std::string, std::filesystem::path>> openedWith;
    // Why a file counts as runnable; none does by default.
    std::function<std::optional<std::string>(const std::filesystem::path&)> refusal =
        [](const auto&) { return std::nullopt; };
    OriginTrust* settingsTrust = nullptr;
    std::function<void()> settingsChanged;
    // Runs after each recorded call, e.g. to end a test's wait.
    std::function<void()> afterCall;

    int count(const std::string& call) const {
        int n = 0;
        for (const auto& c : calls)
            n += c == call;
        return n;
    }
    const MenuModel& lastMenu() const {
        if (menus.empty())
            throw std::logic_error("no menu was set");
        return menus.back();
    }
    // Chooses an item as the user would.
    void choose(const MenuItem& item) const { handler_(item); }

    void setMenuHandler(MenuHandler handler) override {
        handler_ = std::move(handler);
        record("setMenuHandler");
    }
    void showStatusItem() override { record("showStatusItem"); }
    void setMenu(const MenuModel& menu) override {
        menus.push_back(menu);
        record("setMenu");
    }
    void showWindow() override { record("showWindow"); }
    void setupNotifications() override { record("setupNotifications"); }
    void notify(const std::string& title, const std::string& body) override {
        notifications.push_back({title, body});
        record("notify");
    }
    std::optional<std::size_t> runAlert(const Alert& alert) override {
        alerts.push_back(alert);
        std::optional<std::size_t> answer;
        if (!alertAnswers.empty()) {
            answer = alertAnswers.front();
            alertAnswers.pop_front();
        }
        record("runAlert");
        return answer;
    }
    std::optional<std::filesystem::path> askSaveLocation(const std::string& proposedName) override {
        saveProposals.push_back(proposedName);
        std::optional<std::filesystem::path> answer;
        if (!saveAnswers.empty()) {
            answer = saveAnswers.front();
            saveAnswers.pop_front();
        }
        record("askSaveLocation");
        return answer;
    }
    std::optional<std::string> openRefusal(const std::filesystem::path& file) override {
        return refusal(file);
    }
    void openWithDefaultApp(const std::filesystem::path& file) override {
        opened.push_back(file);
        record("openWithDefaultApp");
    }
    void reveal(const std::filesystem::path& path) override {
        revealed.push_back(path);
        record("reveal");
    }
    std::vector<OpenWith::Application> applicationsFor(const std::filesystem::path& file) override {
        if (refusal(file))
            return {};
        return applications;
    }
    bool openWith(const std::string& applicationId, const std::filesystem::path& file) override {
        openedWith.emplace_back(applicationId, file);
        record("openWith");
        return true;
    }
    void createSettings(OriginTrust& trust, std::function<void()> onChange) override {
        settingsTrust = &trust;
        settingsChanged = std::move(onChange);
        record("createSettings");
    }
    void showSettings() override { record("showSettings"); }
    void registerLoginItem() override { record("registerLoginItem"); }
    void terminate() override { record("terminate"); }

  private:
    void record(std::string call) {
        calls.push_back(std::move(call));
        if (afterCall)
            afterCall();
    }

    MenuHandler handler_ = [](const MenuItem&) {};
};

} // namespace korvanel::test
