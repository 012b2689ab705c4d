// A program that exists for its version resource only.
int main()
{
    return 0;
}
