#include "framework/app.h"

#include <gtest/gtest.h>

namespace {

// A dialog whose initialisation does what the test says, and records what
// the framework did around it.
class ProbeDialog : public CDialog {
 public:
  enum class Then { kReturn, kDestroy, kFileException, kMemoryException, kAllocationFails };
  explicit ProbeDialog(Then then) : CDialog(102), then_(then) {}

  BOOL OnInitDialog() override {
    CDialog::OnInitDialog();
    ++calls;
    windowDuringInit = HasWindow();
    switch (then_) {
      case Then::kReturn: break;
      case Then::kDestroy: DestroyWindow(); break;
      case Then::kFileException: throw CFileException(CFileException::diskFull);
      case Then::kMemoryException: throw CMemoryException();
      case Then::kAllocationFails: {
        // Far beyond any address space: the allocation can only fail.
        void* volatile block = ::operator new(std::size_t{1} << 62);
        ::operator delete(block);
        break;
      }
    }
    ranToEnd = true;
    return FALSE;
  }
  void DoDataExchange(CDataExchange*) override { ++exchanges; }

  int calls = 0;
  int exchanges = 0;
  bool windowDuringInit = false;
  bool ranToEnd = false;

 private:
  Then then_;
};

class ProbeApp : public CWinApp {
 public:
  BOOL InitInstance() override {
    ProbeDialog dlg(then);
    m_pMainWnd = &dlg;
    result = dlg.DoModal();
    calls = dlg.calls;
    mainWindowAfterRun = m_pMainWnd;
    return FALSE;
  }
  ProbeDialog::Then then = ProbeDialog::Then::kDestroy;
  std::intptr_t result = 0;
  int calls = 0;
  CWnd* mainWindowAfterRun = reinterpret_cast<CWnd*>(1);
};

TEST(DialogGuard, ExceptionsEndTheDialogWithAbortAndGoNoFurther) {
  struct Case {
    ProbeDialog::Then then;
    std::intptr_t result;
    bool ranToEnd;
  } cases[] = {
      {ProbeDialog::Then::kDestroy, -1, true},
      {ProbeDialog::Then::kReturn, -1, true},
      {ProbeDialog::Then::kFileException, IDABORT, false},
      {ProbeDialog::Then::kMemoryException, IDABORT, false},
  };
  for (const auto& c : cases) {
    ProbeDialog dlg(c.then);
    EXPECT_EQ(dlg.DoModal(), c.result);
    EXPECT_EQ(dlg.calls, 1);
    EXPECT_EQ(dlg.exchanges, 1);
    EXPECT_TRUE(dlg.windowDuringInit);
    EXPECT_EQ(dlg.ranToEnd, c.ranToEnd);
    EXPECT_FALSE(dlg.HasWindow()) << "the window outlived the modal run";
  }
}

TEST(DialogGuard, OnlyTheFrameworksExceptionsAreCaught) {
  class Thrower : public CDialog {
   public:
    Thrower() : CDialog(102) {}
    BOOL OnInitDialog() override { throw 7; }
  } dlg;
  EXPECT_THROW(dlg.DoModal(), int);
}

TEST(Application, StartUpRunsTheDialogOnceAndEndsWithZero) {
  for (auto then : {ProbeDialog::Then::kDestroy, ProbeDialog::Then::kFileException}) {
    ProbeApp app;
    app.then = then;
    ASSERT_EQ(AfxGetApp(), &app);
    EXPECT_EQ(AfxWinMain("data.ini"), 0);
    EXPECT_STREQ(app.m_lpCmdLine, "data.ini");
    EXPECT_EQ(app.calls, 1);
    // The reference to the dialog never outlives the dialog.
    EXPECT_EQ(app.mainWindowAfterRun, nullptr);
    EXPECT_EQ(app.m_pMainWnd, nullptr);
  }
}

// A failed allocation anywhere in the run (the time text, the registry) is
// the framework's memory exception, which the guard ends quietly.
TEST(Application, AFailedAllocationEndsTheDialogLikeAMemoryException) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer ends the process on an allocation of this size";
#endif
  ProbeApp app;
  app.then = ProbeDialog::Then::kAllocationFails;
  EXPECT_EQ(AfxWinMain("data.ini"), 0);
  EXPECT_EQ(app.result, IDABORT);
  EXPECT_EQ(app.calls, 1);
  // Outside the run the standard behaviour is back.
  try {
    void* volatile block = ::operator new(std::size_t{1} << 62);
    ::operator delete(block);
  } catch (const CException&) {
    ADD_FAILURE() << "the framework's handler outlived its run";
  } catch (const std::bad_alloc&) {
  }
}

TEST(Application, WithoutAnApplicationObjectTheFrameworkCantStart) {
  ASSERT_EQ(AfxGetApp(), nullptr);
  EXPECT_EQ(AfxWinMain(""), -1);
}

}  // namespace
