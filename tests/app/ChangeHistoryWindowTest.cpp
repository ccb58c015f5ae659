/*
 * Tests the change-history window built with no parent. They check its object names, title and
 * fixed size, and its single read-only text view in a vertical layout. They also check the style
 * margins around that view, the release notes it shows line by line, and that headings alone are
 * bold. Last, they check that closing the window hides it without deleting it. Each test calls
 * TheApplication() first, so that an application object exists before any widget is made.
 */
#include <gtest/gtest.h>

#include <QPointer>
#include <QStringList>
#include <QStyle>
#include <QTextBlock>
#include <QTextDocument>
#include <QTextEdit>
#include <QVBoxLayout>

#include "QtApplication.h"
#include "changehistorywindow.h"

namespace {

// Finds the text view by its object name. The result is null when no child has that name, which
// the first test asserts against before using it.
QTextEdit* TextOf(ChangeHistoryWindow& window)
{
    return window.findChild<QTextEdit*>("textEdit");
}

}  // namespace

TEST(ChangeHistoryWindow, IsAReadOnlyViewOfTheRightSize)
{
    TheApplication();
    ChangeHistoryWindow window(nullptr);
    EXPECT_EQ(window.objectName(), "ChangeHistoryWindow");
    EXPECT_EQ(window.windowTitle(), "VIRP TUIO Change History");
    // The size is checked before the window is shown, so it is the size given at construction.
    EXPECT_EQ(window.size(), QSize(453, 361));
    QTextEdit* text = TextOf(window);
    ASSERT_NE(text, nullptr);
    EXPECT_TRUE(text->isReadOnly());
    ASSERT_NE(window.centralWidget(), nullptr);
    EXPECT_EQ(window.centralWidget()->objectName(), "centralwidget");
    auto* layout = qobject_cast<QVBoxLayout*>(window.centralWidget()->layout());
    ASSERT_NE(layout, nullptr);
    // The layout holds exactly one item, the text view.
    EXPECT_EQ(layout->count(), 1);
}

// The text view stands inside the style's layout margins on every side.
TEST(ChangeHistoryWindow, TheTextKeepsTheUsualMarginFromTheWindowsEdges)
{
    TheApplication();
    ChangeHistoryWindow window(nullptr);
    // Child geometry is only settled once the window is shown and pending events have been
    // processed.
    window.show();
    QApplication::processEvents();
    QWidget* central = window.centralWidget();
    const QStyle* style = central->style();
    // The margins come from the style in use rather than fixed numbers, so the check holds under
    // any style.
    const QMargins usual(style->pixelMetric(QStyle::PM_LayoutLeftMargin, nullptr, central),
                         style->pixelMetric(QStyle::PM_LayoutTopMargin, nullptr, central),
                         style->pixelMetric(QStyle::PM_LayoutRightMargin, nullptr, central),
                         style->pixelMetric(QStyle::PM_LayoutBottomMargin, nullptr, central));
    // With zero margins, a view filling the whole area would pass every check below, so a real
    // margin is required first.
    ASSERT_GT(usual.left(), 0);
    // The text view's rectangle in window coordinates: its origin is mapped onto the window, and
    // its size is taken as is.
    const QRect text(TextOf(window)->mapTo(&window, QPoint(0, 0)), TextOf(window)->size());
    // The central widget's geometry is relative to its parent window, so both rectangles share one
    // coordinate system. Each side's difference is then the gap on that side.
    const QRect inside = central->geometry();
    EXPECT_EQ(text.left() - inside.left(), usual.left());
    EXPECT_EQ(text.top() - inside.top(), usual.top());
    EXPECT_EQ(inside.right() - text.right(), usual.right());
    EXPECT_EQ(inside.bottom() - text.bottom(), usual.bottom());
}

TEST(ChangeHistoryWindow, ShowsTheReleasesNewestFirst)
{
    TheApplication();
    ChangeHistoryWindow window(nullptr);
    const QStringList expected = {
        "Release 2.0.6- 19 January, 2014",
        "- Can now configure different hosts and ports for each display",
        "- Fixed crash when TUIO server fails to initialize properly",
        "- Built using Qt 5",
        "",
        "Release 2.0.5 - 11 September, 2013",
        "- (OS X only) Now works when running simultaneously under different user accounts",
        "",
        "Release 2.0.4 - 29 April, 2013",
        "- Reported TUIO frame IDs now increment correctly",
        "- Fixed TUIO velocity data",
        "- Added \"Change History\" window",
        "",
        "Release 2.0.3 - 22 April, 2013",
        "- Improved timing of TUIO packets",
        "- TUIO packets now contain timestamps",
        "- Added option for sending TUIO packets at same rate as the VIRP",
        "- Disables during VIRP calibration",
        "- Reestablishes connection to VIRP when it is lost",
        "- Various minor fixes",
        "",
        "Release 2.0.2 - 17 February, 2013",
        "- No longer interferes with VIRP Gestures (OS X only)",
        "- Correctly receives touches from display with rotation",
        "",
        "Release 2.0.1 - 21 January, 2013",
        "- Added \"Uninstall\" button",
        "",
        "Release 2.0.0 - 26 December, 2012",
        "- Name changed to VIRP TUIO",
        "- All settings configurable in \"Settings\" dialog",
    };
    // Splitting on newlines gives one entry per paragraph, and the empty strings are the blank
    // lines between releases.
    EXPECT_EQ(TextOf(window)->toPlainText().split('\n'), expected);
}

TEST(ChangeHistoryWindow, HeadingsAreBoldAndEntriesAreNot)
{
    TheApplication();
    ChangeHistoryWindow window(nullptr);
    const QTextDocument* document = TextOf(window)->document();
    // Blank separator lines are skipped because they have no text fragment whose format could be
    // checked.
    for (QTextBlock block = document->begin(); block.isValid(); block = block.next()) {
        if (block.text().isEmpty())
            continue;
        // Only the format of each line's first fragment is checked.
        const QTextCharFormat format = block.begin().fragment().charFormat();
        // A line is bold exactly when it is a release heading.
        EXPECT_EQ(format.fontWeight() == QFont::Bold, block.text().startsWith("Release")) << block.text().toStdString();
        EXPECT_EQ(format.fontFamily(), "Lucida Grande");
        EXPECT_EQ(format.fontPointSize(), 11);
    }
}

TEST(ChangeHistoryWindow, ClosingOnlyHidesIt)
{
    TheApplication();
    ChangeHistoryWindow window(nullptr);
    // A QPointer turns null if the window it watches is deleted, which would reveal deletion on
    // close.
    QPointer<ChangeHistoryWindow> guard(&window);
    window.show();
    window.close();
    // Processing events lets any deferred deletion caused by close take place before the check.
    QApplication::processEvents();
    EXPECT_FALSE(guard.isNull());
    EXPECT_FALSE(window.isVisible());
    // Showing the window again proves it is still usable after being closed.
    window.show();
    EXPECT_TRUE(window.isVisible());
}
