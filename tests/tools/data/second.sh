second_body()
{
    :
}