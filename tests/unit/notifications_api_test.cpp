// chrome.notifications without the desktop: what each call asks of the desktop's notification
// service, with the arguments a hostile page sends, and which icon file an extension may hand
// to the service, against a folder with links, pipes and ways out of it.

#include "extension_host/notifications_api.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

namespace tirvo::exthost {
namespace {

namespace fs = std::filesystem;

// Follows one notification from create to clear on a single registry. The steps build on each
// other and can't be reordered: notification_request decides what to do from what the registry
// holds at that moment.
TEST(NotificationsApi, RequestsThroughALifetime) {
    using Kind = NotificationRequest::Kind;
    NotificationRegistry r;
    const Json basic = {{"type", "basic"}, {"title", "T"}, {"message", "M"}};
    auto ask = [&](const char* method, Json args) { return notification_request(r, method, args); };

    const auto all = ask("getAll", Json::object());
    EXPECT_EQ(all.kind, Kind::Answer);
    // getAll is answered from the registry alone, so the desktop's service is not needed for it.
    EXPECT_FALSE(all.service);
    EXPECT_EQ(all.answer.value(), Json::object());
    EXPECT_EQ(ask("getPermissionLevel", nullptr).answer.value(), "granted");

    const auto created = ask("create", {{"id", "n1"}, {"options", basic}});
    // A refused request is an Answer holding an error, which is why the error is printed when the
    // kind is wrong.
    ASSERT_EQ(created.kind, Kind::Show) << created.answer.error();
    EXPECT_TRUE(created.service);
    EXPECT_TRUE(created.create);
    EXPECT_EQ(created.shown.id, "n1");
    EXPECT_EQ(created.shown.notification.summary, "T");
    EXPECT_EQ(created.options, basic);
    // Nothing is kept until the service showed it.
    EXPECT_EQ(ask("getAll", Json::object()).answer.value(), Json::object());
    // Stands in for the service's reply: 77 is its number for n1, and the update and the clear
    // below must hand that same number back.
    r.shown("n1", basic, 77);
    EXPECT_EQ(ask("getAll", Json::object()).answer.value(), (Json{{"n1", true}}));

    // An update may carry just the title; type and message, which the create above gave, are not
    // asked for again.
    const auto updated = ask("update", {{"id", "n1"}, {"options", {{"title", "U"}}}});
    ASSERT_EQ(updated.kind, Kind::Show) << updated.answer.error();
    EXPECT_FALSE(updated.create);
    EXPECT_EQ(updated.shown.replaces, 77u);
    const auto unknown = ask("update", {{"id", "n9"}, {"options", {{"title", "U"}}}});
    EXPECT_EQ(unknown.kind, Kind::Answer);
    // An unknown id is no error for update: the answer is a plain false and nothing is shown.
    EXPECT_EQ(unknown.answer.value(), false);

    const auto cleared = ask("clear", {{"id", "n1"}});
    EXPECT_EQ(cleared.kind, Kind::Close);
    EXPECT_EQ(cleared.close, 77u);
    EXPECT_EQ(cleared.answer.value(), true);
    // The first clear already removed n1 from the registry while making its request, so the second
    // has no number to close and answers false.
    const auto again = ask("clear", {{"id", "n1"}});
    EXPECT_FALSE(again.close.has_value());
    EXPECT_EQ(again.answer.value(), false);
}

TEST(NotificationsApi, HostileArgumentsAreRefusedBeforeTheService) {
    NotificationRegistry r;
    Json deep = Json::object();
    // Each pass wraps the last value in another {"title": ...}, which gives 100 nested levels with
    // an object where a string is wanted.
    for (int i = 0; i < 100; ++i) deep = Json{{"title", deep}};
    const Json cases[] = {
        Json::object(),
        {{"options", "text"}},
        {{"options", Json::array({1})}},
        {{"options", {{"type", "basic"}, {"title", 5}, {"message", "M"}}}},
        {{"options", {{"type", "alert"}, {"title", "T"}, {"message", "M"}}}},
        {{"options", deep}},
        {{"id", 5}, {"options", nullptr}},
    };
    for (const auto& args : cases) {
        const auto q = notification_request(r, "create", args);
        // A refusal has the kind Answer, never Show, so nothing of these arguments is passed on to
        // the service.
        EXPECT_EQ(q.kind, NotificationRequest::Kind::Answer) << args.dump();
        EXPECT_FALSE(q.answer.ok()) << args.dump();
    }
    const Json basic = {{"type", "basic"}, {"title", "T"}, {"message", "M"}};
    EXPECT_EQ(notification_request(r, "remove", {{"options", basic}}).answer.error(),
              "notifications.remove wird von diesem Browser nicht unterstützt.");
    // For getAll and clear, arguments that are no object count as missing ones and give the normal
    // empty answer, unlike the error that create returns.
    EXPECT_EQ(notification_request(r, "getAll", "text").answer.value(), Json::object());
    EXPECT_EQ(notification_request(r, "clear", Json::array()).answer.value(), false);
}

TEST(NotificationsApi, OnlyRegularFilesInsideTheFolderAreShownAsIcons) {
    test::TempDir dir;
    // Resolved first, because the temporary folder's own path may contain links and the icon paths
    // are compared in resolved form below.
    const fs::path folder = fs::canonical(dir.path()) / "ext";
    test::put_file(folder / "img" / "icon.png", "png");
    test::put_file(dir / "ext-other" / "secret.png", "png");
    test::put_file(dir / "outside.png", "png");
    fs::create_symlink(folder / "img" / "icon.png", folder / "inner-link.png");
    // The link itself lies inside the folder but its target does not, so checking the link's own
    // path would not be enough.
    fs::create_symlink(dir / "outside.png", folder / "outer-link.png");
    ASSERT_EQ(::mkfifo((folder / "pipe.png").c_str(), 0600), 0);
    struct Case {
        const char* icon;
        bool shown;
    };
    const Case cases[] = {
        {"img/icon.png", true},
        {"./img/../img/icon.png", true},
        {"inner-link.png", true},  // a link that stays inside
        {"outer-link.png", false},
        {"../outside.png", false},
        {"../ext-other/secret.png", false},  // a sibling whose name starts like the folder
        {"pipe.png", false},
        {"img", false},
        {"missing.png", false},
        {"", false},
    };
    for (const auto& c : cases) {
        const fs::path icon = notification_icon(folder, c.icon);
        if (c.shown) {
            // The result is the resolved file, so the plain path, the one with "..", and the inner
            // link all give the same path.
            EXPECT_EQ(icon, folder / "img" / "icon.png") << c.icon;
        } else {
            // An empty path is the refusal, whether the file is missing, a folder, a pipe or
            // outside.
            EXPECT_TRUE(icon.empty()) << c.icon << " gave " << icon;
        }
    }
}

}  // namespace
}  // namespace tirvo::exthost
