#include "platform/profile.h"
#include <cstdio>
#include <cstring>
#include <strings.h>
DWORD GetPrivateProfileStringA(LPCSTR sec, LPCSTR key, LPCSTR, LPSTR out, DWORD n, LPCSTR file){
 out[0]=0; FILE*f=fopen(file,"r"); if(!f) return 0; char line[4096]; bool in=false;
 while(fgets(line,sizeof line,f)){ line[strcspn(line,"\r\n")]=0; if(line[0]=='['){ char*e=strchr(line,']'); if(e)*e=0; in=!strcasecmp(line+1,sec); continue;}
  char*eq=strchr(line,'='); if(in&&eq){*eq=0; if(!strcasecmp(line,key)){ strncpy(out,eq+1,n-1); out[n-1]=0; fclose(f); return strlen(out);} } }
 fclose(f); return 0; }
