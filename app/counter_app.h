// The application: its start-up step runs the request dialog and returns.
#pragma once

#include "framework/app.h"

class CCounterApp : public CWinApp {
 public:
  BOOL InitInstance() override;
};
