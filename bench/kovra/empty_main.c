/* The floor for the Qt start figures: a program that starts and ends. */
int main(void)
{
    return 0;
}
