// Pictures of the program's two windows on a private X server, saved as PNG
// files into the build folder for a person to look at.
#include <QCheckBox>
#include <QDir>
#include <QElapsedTimer>
#include <QImage>
#include <QSet>
#include <QWindow>

#include <cstdlib>
#include <memory>

#include "XvfbServer.h"
#include "DialogFixture.h"
#include "DialogWidgets.h"
#include "changehistorywindow.h"

namespace {

const int kExposeBoundMs = 20000;

// The application on a private X server, made before the tests and ended
// after them while the process still runs, as the program's own does.
class XApplication : public ::testing::Environment {
public:
    void SetUp() override
    {
        // A small desktop's screen, so the dialog shows at its natural size.
        server = std::make_unique<XvfbServer>("1024x768x24");
        setenv("DISPLAY", server->display().c_str(), 1);
        setenv("QT_QPA_PLATFORM", "xcb", 1);
        // Widgets only: the machine's GL driver stays unloaded.
        setenv("QT_XCB_GL_INTEGRATION", "none", 1);
        application = std::make_unique<QApplication>(argc, argv);
    }

    void TearDown() override
    {
        application.reset();
        server.reset();
    }

private:
    int argc = 1;
    char name[16] = "kwvirp-pictures";
    char* argv[2] = {name, nullptr};
    std::unique_ptr<XvfbServer> server;
    std::unique_ptr<QApplication> application;
};

const auto* const xApplication = ::testing::AddGlobalTestEnvironment(new XApplication);

class ScreenshotTest : public DialogTest {
protected:
    void SetUp() override
    {
        DialogTest::SetUp();
        ASSERT_EQ(QGuiApplication::platformName(), "xcb");
        ASSERT_TRUE(QDir().mkpath(KW_SCREENSHOT_FOLDER));
    }

    // Shows the window at its preferred size, waits until the X server has
    // mapped it and saves what it paints; the path of the picture.
    static QString Save(QWidget& window, const QString& name)
    {
        window.show();
        window.resize(window.sizeHint().expandedTo(window.size()));
        QElapsedTimer clock;
        clock.start();
        while (!window.windowHandle()->isExposed() && clock.elapsed() < kExposeBoundMs)
            QApplication::processEvents(QEventLoop::AllEvents, 50);
        EXPECT_TRUE(window.windowHandle()->isExposed());
        // What a change of the window queued is laid out before the picture.
        QApplication::processEvents();
        const QString path = QString(KW_SCREENSHOT_FOLDER) + "/" + name;
        EXPECT_TRUE(window.grab().save(path, "PNG"));
        return path;
    }

    static void ExpectPicture(const QString& path, const QWidget& window)
    {
        const QImage picture(path);
        ASSERT_FALSE(picture.isNull()) << path.toStdString();
        EXPECT_EQ(picture.size(), window.size() * window.devicePixelRatioF());
        QSet<QRgb> colours;
        for (int y = 0; y < picture.height(); y += 3)
            for (int x = 0; x < picture.width(); x += 3)
                colours.insert(picture.pixel(x, y));
        EXPECT_GT(colours.size(), 8) << "the picture shows text and frames";
    }
};

}  // namespace

TEST_F(ScreenshotTest, SettingsDialogOnBothPages)
{
    Start({"[virp\\parameters]\nNumber Of Devices=0x00000002\ntuio apps without mouse emulation=Viewer/Browser",
           "[virp\\parameters\\1]\nDevice Name=Left display", "[virp\\parameters\\2]\nDevice Name=Right display"});
    SettingsDialog dialog(nullptr);
    ExpectPicture(Save(dialog, "settings-dialog.png"), dialog);
    Find<QCheckBox>(dialog, "displaysUseOwnHostsCheckBox").setChecked(true);
    ExpectPicture(Save(dialog, "settings-dialog-per-display.png"), dialog);
    EXPECT_EQ(DeviceRowsInView(dialog), 2) << "both displays' rows are in the picture";
}

TEST_F(ScreenshotTest, ChangeHistoryWindow)
{
    ChangeHistoryWindow window(nullptr);
    ExpectPicture(Save(window, "change-history-window.png"), window);
}
