/* Stands in for a program that must never run: it leaves "decoy-ran" in its working folder.
 * The process tests put it where the system's search order would find it first. */
#include <stdio.h>

int main(void) {
  FILE* f = fopen("decoy-ran", "w");
  if (f != NULL) fclose(f);
  return 0;
}
