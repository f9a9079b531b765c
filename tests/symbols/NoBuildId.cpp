// An object linked without a build id: what an object rebuilt without one
// since the recording looks like at the path the recording names.
int main() {
  return 0;
}
