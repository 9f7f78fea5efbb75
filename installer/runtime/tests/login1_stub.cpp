// Exits at once with status 0, without doing any work.
int main(){}
