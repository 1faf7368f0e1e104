// Resource identifiers, shared by the resource script and the program.
#pragma once

#define IDD_LUMENO_DIALOG 102
#define IDR_MAINFRAME 128
